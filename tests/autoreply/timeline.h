// One ordered record of everything the auto-reply does, client calls and
// window effects together, so a test can check the order across both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/window_bridge.h"
#include "tests/support/recording_chat_client.h"

namespace tavrin::testing {

inline void PrintTo(const Call& call, std::ostream* os)
{
    *os << call.op << "(";
    for (size_t i = 0; i < call.args.size(); ++i)
        *os << (i ? ", " : "") << '"' << call.args[i] << '"';
    *os << ")";
}

struct Event {
    Call call;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
};

class Timeline {
public:
    void add(Call call)
    {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::move(call), std::this_thread::get_id(), std::chrono::steady_clock::now()});
        }
        changed_.notify_all();
    }

    std::vector<Event> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<Call> calls() const
    {
        std::vector<Call> out;
        for (const Event& e : events())
            out.push_back(e.call);
        return out;
    }

    // Bounded: gives up after `seconds`.
    bool wait_for(const Call& call, size_t n = 1, double seconds = 5.0) const
    {
        std::unique_lock lock(mutex_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        return changed_.wait_until(lock, deadline, [&] {
            size_t count = 0;
            for (const Event& e : events_)
                count += e.call == call;
            return count >= n;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

// The recording double, also writing each call into a Timeline as it is made.
class TimelineClient : public RecordingChatClient {
public:
    explicit TimelineClient(Timeline& timeline) : timeline_(timeline) {}

    void login(bool reuse_session) override
    {
        timeline_.add({"login", {reuse_session ? "reuse" : "fresh"}});
        RecordingChatClient::login(reuse_session);
    }
    void dispatch_loop() override
    {
        timeline_.add({"dispatch_loop", {}});
        RecordingChatClient::dispatch_loop();
    }
    std::optional<Contact> find_friend(const std::string& user_name) override
    {
        timeline_.add({"find_friend", {user_name}});
        return RecordingChatClient::find_friend(user_name);
    }
    void send_text(const std::string& text, const std::string& to) override
    {
        timeline_.add({"send_text", {text, to}});
        RecordingChatClient::send_text(text, to);
    }
    void send_picture_file(const std::string& path, const std::string& to) override
    {
        timeline_.add({"send_picture_file", {path, to}});
        RecordingChatClient::send_picture_file(path, to);
    }
    void befriend(const std::string& user_name) override
    {
        timeline_.add({"befriend", {user_name}});
        RecordingChatClient::befriend(user_name);
    }

private:
    Timeline& timeline_;
};

// Window effects as timeline entries: "log=" replaces, "log+" appends.
// With `record_pause` the pause is an entry and takes no time; without it
// the bridge's own half-second sleep runs.
inline void install_timeline_window(Timeline& timeline, bool record_pause = true)
{
    WindowBridge window;
    window.write_log = [&timeline](const LogWrite& w) { timeline.add({w.replace ? "log=" : "log+", {w.text}}); };
    if (record_pause)
        window.pause = [&timeline] { timeline.add({"pause", {}}); };
    window.enable_auto_reply = [&timeline](bool on) { timeline.add({"enable", {on ? "true" : "false"}}); };
    install_window_bridge(std::move(window));
}

}  // namespace tavrin::testing
