// One pace for the account, against the simulated service's limit: a reply
// waits for the same pause as every other send and goes first, receiving
// goes on while it waits, and nothing is answered twice.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/chat/web/web_client_fixture.h"

namespace tavrin::webtest {
namespace {

// Pauses of 300 ms, then 600: a limit that blocks for 700 ms refuses the
// first try after a pause and lets the second through.
WebClientSettings pace_settings()
{
    WebClientSettings s = fast_settings();
    s.first_send_pause = 300ms;
    s.longest_send_pause = 1200ms;
    s.send_patience = 20s;
    s.first_send_gap = 100ms;
    s.shortest_send_gap = 20ms;
    return s;
}

// Budget of three sends, then blocked for 700 ms from the first refused.
json limited_scenario()
{
    json sc = base_scenario();
    sc["limits"] = {{"send_burst", 3}, {"block_ms", 700}};
    return sc;
}

class PausesTold : public ClientNotices {
public:
    void send_paused(const std::string& operation, std::chrono::milliseconds) override
    {
        std::lock_guard lock(mutex_);
        operations_.push_back(operation);
    }
    std::vector<std::string> operations() const
    {
        std::lock_guard lock(mutex_);
        return operations_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> operations_;
};

struct ReplyCase {
    const char* kind;    // text, picture, friend
    bool broadcasting;   // the limit met by a broadcast running, or by the reply itself
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.kind << (c.broadcasting ? " during a broadcast" : " idle"); }

class ReplyUnderTheLimit : public WebClientTest, public ::testing::WithParamInterface<ReplyCase> {
protected:
    void TearDown() override
    {
        for (std::thread& t : senders)
            t.join();
        WebClientTest::TearDown();
        std::filesystem::remove(picture);
    }

    // What the reply is, as the service records it once accepted.
    bool is_reply(const json& e) const
    {
        const std::string kind = GetParam().kind;
        if (kind == "friend")
            return e["event"] == "verify" && e["user"] == kRequester;
        return e["event"] == (kind == "picture" ? "picture" : "text") && e["to"] == kFriendA;
    }

    std::vector<json> sends() const
    {
        std::vector<json> out;
        for (const json& e : sim->transcript()) {
            const std::string ev = e["event"];
            if (ev == "text" || ev == "picture" || ev == "verify" || ev == "rejected")
                out.push_back(e);
        }
        return out;
    }

    size_t syncchecks() const
    {
        size_t n = 0;
        for (const json& e : events("fault"))
            n += e["path"].get<std::string>().ends_with("synccheck");
        return n;
    }

    // Sends from another thread than the handlers': a broadcast's.
    void send_from_elsewhere(int count, const std::string& to)
    {
        senders.emplace_back([this, count, to] {
            for (int i = 0; i < count; ++i) {
                client->send_text("群发 " + std::to_string(i), to);
                std::this_thread::sleep_for(30ms);
            }
        });
    }

    std::vector<std::thread> senders;
    PausesTold told;
    std::string picture;
    std::atomic<size_t> syncchecks_when_handled{0};
    std::atomic<int> handled{0};
};

TEST_P(ReplyUnderTheLimit, WaitsForTheOnePauseGoesFirstWhileReceivingGoesOn)
{
    expect_rejections = true;
    picture = state_path + "-reply.jpg";
    std::ofstream(picture, std::ios::binary) << std::string(20 * 1024, 'p');
    const std::string kind = GetParam().kind;
    on_message = [this, kind](const ChatMessage& m) {
        ++handled;
        syncchecks_when_handled = syncchecks();
        if (kind == "text")
            client->send_text("收到", m.FromUserName);
        else if (kind == "picture")
            client->send_picture_file(picture, m.FromUserName);
        else
            client->befriend(m.Text.UserName);
    };
    start(limited_scenario(), pace_settings());
    client->set_notices(&told);
    register_all(*client);
    client->login(true);
    // Every synccheck the service serves leaves a mark in the transcript.
    sim->inject_fault({{"path", "synccheck"}, {"answer", "delay"}, {"delay_ms", 0}, {"count", 100000}});
    run_loop();

    // Once the client holds its sends for the pause (a send already on its
    // way when the refusal came back would meet it too, at no cost to the
    // ladder).
    auto paused = [&] { return eventually([&] { return !told.operations().empty(); }); };
    if (GetParam().broadcasting) {
        send_from_elsewhere(6, kFriendB);
        ASSERT_TRUE(paused());
    } else {
        for (int i = 0; i < 3; ++i)
            client->send_text("早先 " + std::to_string(i), kFriendB);
    }
    if (kind == "friend")
        sim->queue_message({{"FromUserName", "fmessage"}, {"MsgType", 37},
                            {"RecommendInfo", {{"UserName", kRequester}, {"NickName", "新朋友"}, {"Ticket", "v2_t@s"}}}});
    else
        sim->queue_message({{"FromUserName", kFriendA}, {"MsgType", kind == "picture" ? 3 : 1}, {"Content", "在吗"}});
    if (!GetParam().broadcasting) {
        // The reply met the limit itself; a send made now waits for the same pause.
        ASSERT_TRUE(paused());
        send_from_elsewhere(1, kFriendB);
    }
    ASSERT_TRUE(sim->wait_for_event([&](const json& e) { return is_reply(e); }, 10s));
    for (std::thread& t : senders)
        t.join();
    senders.clear();

    // After the first refusal nothing knocks for the whole pause; then the
    // reply is the first send the service accepts.
    const std::vector<json> all = sends();
    size_t first_refusal = 0;
    while (all[first_refusal]["event"] != "rejected")
        ++first_refusal;
    ASSERT_LT(first_refusal + 1, all.size());
    EXPECT_GE(all[first_refusal + 1]["t_ms"].get<long long>() - all[first_refusal]["t_ms"].get<long long>(), 290)
        << json(all).dump();
    const json* first_accepted = nullptr;
    for (size_t i = first_refusal; i < all.size() && !first_accepted; ++i)
        if (all[i]["event"] != "rejected")
            first_accepted = &all[i];
    ASSERT_TRUE(first_accepted);
    EXPECT_TRUE(is_reply(*first_accepted)) << first_accepted->dump();

    // Receiving went on while the reply waited.
    EXPECT_GT(syncchecks(), syncchecks_when_handled.load());
    // Once each: the message handed over, the reply, every other send.
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const json& e) { return is_reply(e); }), 1);
    std::set<std::string> other;
    size_t others = 0;
    for (const json& e : events("text"))
        if (e["to"] == kFriendB) {
            other.insert(e["content"].get<std::string>());
            ++others;
        }
    EXPECT_EQ(others, other.size());
    EXPECT_EQ(others, GetParam().broadcasting ? 6u : 4u);
    ASSERT_FALSE(told.operations().empty());
    if (!GetParam().broadcasting) {
        const char* op = kind == "text" ? "send_text" : kind == "picture" ? "send_picture_file" : "befriend";
        EXPECT_EQ(told.operations()[0], op);
    }
}

INSTANTIATE_TEST_SUITE_P(Sends, ReplyUnderTheLimit,
                         ::testing::Values(ReplyCase{"text", true}, ReplyCase{"text", false},
                                           ReplyCase{"picture", true}, ReplyCase{"picture", false},
                                           ReplyCase{"friend", true}, ReplyCase{"friend", false}),
                         [](const auto& info) {
                             return std::string(info.param.kind) + (info.param.broadcasting ? "_Broadcasting" : "_Idle");
                         });

// A service that answers synccheck at once with nothing new is asked a
// handful of times in five seconds, not thousands; a message that comes
// later is still answered.
TEST_F(WebClientTest, ASynccheckThatAnswersAtOnceIsAskedAfterGrowingPauses)
{
    json sc = base_scenario();
    sc["login"]["hold_ms"] = 0;
    WebClientSettings s = fast_settings();
    s.first_retry_pause = 1s;
    s.longest_retry_pause = 30s;
    start(sc, s);
    register_all(*client);
    client->login(true);
    sim->inject_fault({{"path", "synccheck"}, {"answer", "delay"}, {"delay_ms", 0}, {"count", 100000}});
    ::testing::internal::CaptureStderr();
    run_loop();
    std::this_thread::sleep_for(5s);
    const size_t asked = events("fault").size();
    EXPECT_GE(asked, 2u);
    EXPECT_LE(asked, 5u);
    queue_text("later");
    EXPECT_TRUE(wait_for_text("later", 15s));
    stop_loop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("synccheck answers at once that there is nothing new"), std::string::npos) << err;
}

// While a handler waits, fetching goes on only until the queue is full;
// the service keeps the rest, synccheck goes on at its floor meanwhile (the
// session is seen alive), and every message is handed over once, in order.
TEST_F(WebClientTest, AFullQueueHoldsFetchingNotPollingAndLosesNothing)
{
    WebClientSettings s = fast_settings();
    s.queued_messages_max = 2;
    // The first message's handler waits at the gate; the loop outlives this
    // body, so the gate is shared with it, and opens however the body ends.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        void let_through()
        {
            {
                std::lock_guard lock(mutex);
                open = true;
            }
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    struct Opens {
        std::shared_ptr<Gate> gate;
        ~Opens() { gate->let_through(); }
    } opens{gate};
    on_message = [gate](const ChatMessage& m) {
        if (m.Content != "m0")
            return;
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->open; });
    };
    start(base_scenario(), s);
    register_all(*client);
    client->login(true);
    run_loop();
    queue_text("m0");
    ASSERT_TRUE(wait_for_text("m0"));
    // Every synccheck and webwxsync the service serves leaves a mark.
    for (const char* path : {"synccheck", "webwxsync"})
        sim->inject_fault({{"path", path}, {"answer", "delay"}, {"delay_ms", 0}, {"count", 100000}});
    auto asked = [&](const std::string& path) {
        size_t n = 0;
        for (const json& e : events("fault"))
            n += e["path"] == path;
        return n;
    };
    for (int i = 1; i <= 6; ++i) {
        queue_text("m" + std::to_string(i));
        std::this_thread::sleep_for(150ms);
    }
    std::this_thread::sleep_for(300ms);
    const size_t fetched = asked("webwxsync");
    const size_t polled = asked("synccheck");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(asked("webwxsync"), fetched) << "fetching went on with the queue full";
    // Pauses of 50 ms doubling to 200: some ten in two seconds, not hundreds.
    EXPECT_GE(asked("synccheck"), polled + 1) << "polling stopped with the queue full";
    EXPECT_LE(asked("synccheck"), polled + 20);
    gate->let_through();
    ASSERT_TRUE(wait_for_text("m6"));
    std::vector<std::string> contents;
    for (const Delivery& d : deliveries())
        contents.push_back(d.message.Content);
    EXPECT_EQ(contents, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6"}));
}

// A broadcast that logs in again after the end of the session makes a new
// login live; the dispatch loop, still waiting on the old session, goes on
// with the new one (and its MsgIds start afresh).
TEST_F(WebClientTest, TheLoopFollowsANewerLoginOfThisProcess)
{
    start_receiving();
    queue_text("before", "9100");
    ASSERT_TRUE(wait_for_text("before"));
    // The loop's next synccheck is held three seconds, long past the new login.
    sim->inject_fault({{"path", "synccheck"}, {"answer", "delay"}, {"delay_ms", 3000}});
    ASSERT_TRUE(wait_event("fault"));
    sim->end_session(1101);
    expect_rejections = true;
    EXPECT_THROW(client->send_text("x", kFriendA), ChatError);
    EXPECT_FALSE(client->logged_in());
    ::testing::internal::CaptureStderr();
    client->login(true);
    ASSERT_EQ(events("login").size(), 2u);

    queue_text("after", "9100");
    ASSERT_TRUE(wait_for_text("after", 10s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("receiving goes on with the newer login"), std::string::npos) << err;
    EXPECT_FALSE(loop_done());
    EXPECT_TRUE(client->logged_in());
}

}  // namespace
}  // namespace tavrin::webtest
