// The web-session client against the simulated service on loopback: a
// recording login prompt, a dispatch thread that collects what the handlers
// got, and the account the tests share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/web/web_chat_client.h"
#include "sim/simulated_service.h"

namespace tavrin::webtest {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Fixed user names shared by the scenario and the tests; the group's starts with "@@", the others
// with a single "@".
inline const std::string kOwn = "@0wn0000000000000000000000000001";
inline const std::string kFriendA = "@fa000000000000000000000000000001";
inline const std::string kFriendB = "@fb000000000000000000000000000002";
inline const std::string kOfficial = "@0ff1c1a1000000000000000000000009";
inline const std::string kGroup = "@@9900000000000000000000000000000000000000000000000000000000000001";
inline const std::string kMemberM = "@mm000000000000000000000000000003";
inline const std::string kMemberE = "@me000000000000000000000000000004";
inline const std::string kRequester = "@rq000000000000000000000000000005";

// Tests copy and edit this before start(): one sets a faults block, another raises login hold_ms
// to 20000 so the loop stays inside its long poll.
inline json base_scenario()
{
    return {
        {"account", {{"UserName", kOwn}, {"NickName", "本人"}}},
        {"contacts",
         json::array({
             {{"UserName", kFriendA}, {"NickName", "张三"}, {"RemarkName", "老张"}},
             {{"UserName", kFriendB}, {"NickName", "李四<span class=\"emoji emoji1f525\"></span>"}},
             {{"UserName", "filehelper"}, {"NickName", "文件传输助手"}},
             {{"UserName", kOfficial}, {"NickName", "新闻"}, {"VerifyFlag", 24}},
             {{"UserName", kGroup},
              {"NickName", "群一"},
              {"MemberList",
               json::array({{{"UserName", kOwn}, {"NickName", "本人"}},
                            {{"UserName", kFriendA}, {"NickName", "张三"}, {"DisplayName", "群里的张三"}},
                            {{"UserName", kMemberM}, {"NickName", "王五"}},
                            {{"UserName", kMemberE}, {"NickName", "赵<span class=\"emoji emoji1f600\"></span>"}}})}},
         })},
        {"login", {{"scan_after_ms", 0}, {"confirm_after_ms", 0}, {"hold_ms", 300}}},
    };
}

// Short pauses and timeouts, so a fault costs the suite little time.
inline WebClientSettings fast_settings()
{
    // Retry pauses start at 50 ms and are capped at 200 ms; timing tests raise these to 100 and
    // 400 ms, so the pauses run 100, 200, 400, 400 ms.
    WebClientSettings s;
    s.connect_timeout = 2s;
    s.long_poll_timeout = 5s;
    s.request_timeout = 3s;
    s.first_retry_pause = 50ms;
    s.longest_retry_pause = 200ms;
    return s;
}

// Each counter and step is updated under one mutex; hooks are copied inside the lock and called
// outside it, so a hook can call the getters, which take the same lock, without deadlock.
class RecordingPrompt : public LoginPrompt {
public:
    void present(const std::function<void()>& wait) override
    {
        {
            std::lock_guard lock(mutex_);
            ++presents_;
        }
        // Leave runs on_leave from its destructor, so the hook fires both when wait() returns and
        // when it throws.
        struct Leave {
            RecordingPrompt* p;
            ~Leave()
            {
                if (p->on_leave)
                    p->on_leave();
            }
        } leave{this};
        // present() blocks for the whole of the client's wait.
        wait();
    }
    void confirm_on_phone() override
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            ++phone_asks_;
            steps_.push_back("phone");
            hook = on_phone;
        }
        if (hook)
            hook();
    }
    void show_code(const std::string& url) override
    {
        std::function<void(int)> hook;
        int n = 0;
        {
            std::lock_guard lock(mutex_);
            codes_.push_back(url);
            steps_.push_back("code");
            // n includes this code, so the hook gets 1 for the first code and 2 for the next one
            // shown.
            n = static_cast<int>(codes_.size());
            hook = on_code;
        }
        if (hook)
            hook(n);
    }
    void scanned() override
    {
        std::lock_guard lock(mutex_);
        ++scans_;
        steps_.push_back("scanned");
    }
    void loading() override
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            ++loads_;
            steps_.push_back("loading");
            hook = on_loading;
        }
        if (hook)
            hook();
    }
    // Reads only the atomic flag, so a test or a hook may set cancel from any thread.
    bool cancelled() override { return cancel.load(); }

    int presents() const { std::lock_guard lock(mutex_); return presents_; }
    int scans() const { std::lock_guard lock(mutex_); return scans_; }
    int loads() const { std::lock_guard lock(mutex_); return loads_; }
    int phone_asks() const { std::lock_guard lock(mutex_); return phone_asks_; }
    std::vector<std::string> codes() const { std::lock_guard lock(mutex_); return codes_; }
    // What the prompt was told, in order: "phone", "code", "scanned", "loading".
    std::vector<std::string> steps() const { std::lock_guard lock(mutex_); return steps_; }

    std::atomic<bool> cancel{false};
    std::function<void(int)> on_code;  // called with the count of codes shown so far
    std::function<void()> on_phone;    // called when the phone is asked to confirm
    std::function<void()> on_loading;  // called when the contacts start to load
    std::function<void()> on_leave;    // called as present() returns or throws

private:
    mutable std::mutex mutex_;
    int presents_ = 0;
    int scans_ = 0;
    int loads_ = 0;
    int phone_asks_ = 0;
    std::vector<std::string> codes_;
    std::vector<std::string> steps_;
};

// One delivery: which registration got which message.
struct Delivery {
    std::string scope;  // "group" or "default"
    ChatMessage message;
};

// Each test gets a fresh folder for the state file, a simulated service started before its client,
// and a client aimed at the service's origin; login must come before run_loop, since the dispatch
// loop refuses to run without one.
class WebClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The run id and the counter keep tests of one run, and runs side by side, from sharing a
        // state file; remove_all clears anything left under that name.
        dir_ = std::filesystem::temp_directory_path()
               / ("tavrin-web-" + std::to_string(run_id()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        state_path = (dir_ / ".tavrin-login").string();
    }

    void TearDown() override
    {
        // The loop thread uses client, so it is stopped and joined before the client is destroyed,
        // and the client goes before the service it talks to.
        stop_loop();
        client.reset();
        if (sim) {
            // Whatever the client sent, the service found nothing to refuse.
            if (!expect_rejections) {
                for (const json& e : sim->transcript())
                    EXPECT_NE(e.value("event", ""), "rejected") << e.dump();
            }
            sim->stop();
        }
        std::filesystem::remove_all(dir_);
    }

    void start(const json& scenario = base_scenario(), WebClientSettings settings = fast_settings())
    {
        sim = std::make_unique<sim::SimulatedService>(scenario);
        sim->start();
        client = make_client(settings);
    }

    // A client logged in with every kind registered and its loop running.
    void start_receiving(const json& scenario = base_scenario(), WebClientSettings settings = fast_settings())
    {
        start(scenario, settings);
        register_all(*client);
        client->login(true);
        run_loop();
    }

    std::unique_ptr<WebChatClient> make_client(WebClientSettings settings = fast_settings())
    {
        // Every client made here uses the fixture's prompt and the same state file, so a second
        // client reads what the first kept.
        return std::make_unique<WebChatClient>(sim->origin(), prompt, state_path, settings);
    }

    // Both scopes, every kind; each delivery recorded in order.
    void register_all(WebChatClient& c)
    {
        static const std::vector<MessageKind> all = {
            MessageKind::PICTURE, MessageKind::TEXT, MessageKind::VIDEO, MessageKind::MAP,
            MessageKind::RECORDING, MessageKind::SHARING, MessageKind::ATTACHMENT, MessageKind::FRIENDS,
            MessageKind::SYSTEM, MessageKind::NOTE};
        // The handler registered with true records scope "group" and the one with nullopt
        // "default"; which of them gets a message is the client's choice.
        c.register_handler(all, true, [this](const ChatMessage& m) { record("group", m); });
        c.register_handler(all, std::nullopt, [this](const ChatMessage& m) { record("default", m); });
    }

    void record(const std::string& scope, const ChatMessage& m)
    {
        std::function<void(const ChatMessage&)> hook;
        {
            std::lock_guard lock(mutex_);
            // The hook runs on the loop thread, after waiters are woken and outside the lock, so
            // it may call deliveries().
            deliveries_.push_back({scope, m});
            hook = on_message;
        }
        changed_.notify_all();
        if (hook)
            hook(m);
    }

    void run_loop()
    {
        // A ChatError is kept both as text and as loop_failure_, any other exception only as text;
        // loop_done_ is set after either or a normal return, then waiters are woken.
        loop_ = std::thread([this] {
            try {
                client->dispatch_loop();
            } catch (const ChatError& e) {
                std::lock_guard lock(mutex_);
                loop_error_ = e.what();
                loop_failure_ = e;
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex_);
                loop_error_ = e.what();
            }
            loop_done_ = true;
            changed_.notify_all();
        });
    }

    void stop_loop()
    {
        // stop() comes first so a loop held in its long poll or retry pause returns; joining alone
        // could block until the poll ends.
        if (client)
            client->stop();
        if (loop_.joinable())
            loop_.join();
    }

    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex_);
        // done runs with the lock released because it usually calls deliveries(), which locks the
        // same non-recursive mutex; the wait wakes on each delivery, on the loop's end and at the
        // timeout.
        return changed_.wait_for(lock, timeout, [&] {
            lock.unlock();
            bool d = done();
            lock.lock();
            return d;
        });
    }

    // For what no delivery announces (the service's transcript, notices):
    // asked every 10 ms.
    static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
    {
        // done is asked before the deadline check, so a condition met on the last round still
        // counts as true.
        for (auto until = std::chrono::steady_clock::now() + timeout; !done();) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Waits for a text from friend A with this content: everything queued
    // before it has been handed over by then.
    bool wait_for_text(const std::string& content, std::chrono::milliseconds timeout = 10s)
    {
        return wait_until([&] {
            for (const Delivery& d : deliveries())
                if (d.message.Content == content)
                    return true;
            return false;
        }, timeout);
    }

    void queue_text(const std::string& content, const std::string& id = "")
    {
        // MsgType 1 is what the tests treat as a text; MsgId is set only when an id is given.
        json m = {{"FromUserName", kFriendA}, {"ToUserName", kOwn}, {"MsgType", 1}, {"Content", content}};
        if (!id.empty())
            m["MsgId"] = id;
        sim->queue_message(m);
    }

    std::vector<Delivery> deliveries() const
    {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }

    std::vector<json> events(const std::string& kind) const { return sim->transcript_of(kind); }

    bool wait_event(const std::string& kind, std::chrono::milliseconds timeout = 10s)
    {
        return sim->wait_for_event([&](const json& e) { return e.value("event", "") == kind; }, timeout);
    }

    bool loop_done() const { return loop_done_; }
    // What the loop raised when it ended, if it raised a ChatError.
    std::optional<ChatError> loop_failure() const
    {
        std::lock_guard lock(mutex_);
        return loop_failure_;
    }

    static int& counter()
    {
        static int n = 0;
        return n;
    }
    // Tells this run's folders from those of another run beside it.
    static unsigned run_id()
    {
        // Drawn once per process, so every test of a run shares the id and only the counter tells
        // them apart.
        static const unsigned id = std::random_device{}();
        return id;
    }

    RecordingPrompt prompt;
    std::unique_ptr<sim::SimulatedService> sim;
    std::unique_ptr<WebChatClient> client;
    std::string state_path;
    bool expect_rejections = false;
    // Called on the loop thread for each recorded delivery.
    std::function<void(const ChatMessage&)> on_message;

private:
    std::filesystem::path dir_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
    std::thread loop_;
    // Atomic because loop_done() reads it without the mutex from the test thread.
    std::atomic<bool> loop_done_{false};
    std::string loop_error_;
    std::optional<ChatError> loop_failure_;
};

}  // namespace tavrin::webtest
