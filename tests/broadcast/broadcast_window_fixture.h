// The window as a broadcast sees it: what it writes to the log and the
// buttons' states, recorded in order and safe to read while a broadcast
// thread runs; the recording client as the one client, in a scratch folder.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/window_bridge.h"
#include "broadcast/broadcast.h"
#include "tests/support/recording_chat_client.h"
#include "tests/support/scratch_dir.h"

namespace tavrin::testing {

class BroadcastWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_chat_client(client_);
        WindowBridge window;
        window.write_log = [this](const LogWrite& w) { note(w.text); };
        window.enable_broadcasts = [this](bool on) { note(on ? "enabled" : "disabled"); };
        install_window_bridge(window);
    }
    void TearDown() override
    {
        using namespace std::chrono_literals;
        EXPECT_TRUE(stop_broadcast(5s));
        install_window_bridge({});
        cut_pauses_short(false);
    }

    void note(const std::string& what)
    {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(what);
        }
        changed_.notify_all();
    }
    std::vector<std::string> seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool wait_for(const std::string& what, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return std::find(seen_.begin(), seen_.end(), what) != seen_.end(); });
    }

    ScratchDir dir_;
    RecordingChatClient client_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

}  // namespace tavrin::testing
