// Sending under the service's limit: a send refused as too fast (1205) waits
// and is made again, the program told of every pause, until the client's
// patience runs out; other refusals raise at once.
#include <filesystem>
#include <fstream>
#include <future>

#include "tests/chat/web/web_client_fixture.h"

namespace tavrin::webtest {
namespace {

using Pause = std::pair<std::string, std::chrono::milliseconds>;

class RecordingNotices : public ClientNotices {
public:
    void send_paused(const std::string& operation, std::chrono::milliseconds pause) override
    {
        {
            std::lock_guard lock(mutex_);
            pauses_.push_back({operation, pause});
        }
        changed_.notify_all();
    }
    std::vector<Pause> pauses() const
    {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    bool wait_for_pause(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !pauses_.empty(); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Pause> pauses_;
};

// Pauses of 100, 200 and then 400 ms at most, and two seconds of patience;
// the gaps after a refusal as much shorter than the pauses as the program's.
WebClientSettings limit_settings()
{
    WebClientSettings s = fast_settings();
    s.first_send_pause = 100ms;
    s.longest_send_pause = 400ms;
    s.send_patience = 2s;
    s.first_send_gap = 20ms;
    s.shortest_send_gap = 5ms;
    return s;
}

class WebClientLimits : public WebClientTest {
protected:
    void start_with(json scenario, WebClientSettings settings = limit_settings())
    {
        start(scenario, settings);
        client->set_notices(&notices);
        client->login(true);
    }

    std::string picture()
    {
        std::string path = state_path + "-picture.jpg";
        std::ofstream(path, std::ios::binary) << std::string(700 * 1024, 'p');  // two chunks
        return path;
    }

    void TearDown() override
    {
        std::filesystem::remove(state_path + "-picture.jpg");
        WebClientTest::TearDown();
    }

    RecordingNotices notices;
};

TEST_F(WebClientLimits, ASendOverTheLimitWaitsWithGrowingPausesUntilTheBucketRefills)
{
    json sc = base_scenario();
    sc["limits"] = {{"send_burst", 1}, {"send_refill_ms", 600}};
    expect_rejections = true;  // the refusals as too fast
    start_with(sc);

    client->send_text("第一条", kFriendA);
    client->send_text("第二条", kFriendA);  // refused at once, then after 100 and 300 ms; the bucket refills at 600

    EXPECT_EQ(notices.pauses(), (std::vector<Pause>{{"send_text", 100ms}, {"send_text", 200ms}, {"send_text", 400ms}}));
    std::vector<json> texts = events("text");
    ASSERT_EQ(texts.size(), 2u);  // every repeat the same request, and only one went through
    EXPECT_EQ(texts[1]["content"], "第二条");
    EXPECT_EQ(events("rejected").size(), 3u);
}

// The call gives up at the refusal whose pause would take it past its
// patience; the account's pause stays whole for the next send.
TEST_F(WebClientLimits, OnlyOnceThePatienceIsUsedUpDoesTheSendRaise1205)
{
    json sc = base_scenario();
    sc["limits"] = {{"send_burst", 1}, {"send_refill_ms", 60'000}};
    expect_rejections = true;
    WebClientSettings settings = limit_settings();
    settings.send_patience = 650ms;
    start_with(sc, settings);
    client->send_text("第一条", kFriendA);

    auto started = std::chrono::steady_clock::now();
    for (const char* text : {"第二条", "第三条"}) {
        try {
            client->send_text(text, kFriendA);
            ADD_FAILURE() << "the send went through";
        } catch (const ChatError& e) {
            EXPECT_EQ(e.code(), 1205);
            EXPECT_EQ(e.cause(), FailureCause::Refused);
            EXPECT_EQ(e.operation(), "send_text");
        }
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 690ms);
    // 第二条: refused at once, after 100 ms and after 200 more; the next
    // pause, 400 ms, would outlast its patience. 第三条 waits for that pause,
    // is refused, and the 400 ms after it would outlast its own.
    EXPECT_EQ(notices.pauses(), (std::vector<Pause>{{"send_text", 100ms}, {"send_text", 200ms}}));
    const std::vector<json> refused = events("rejected");
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_GE(refused[3]["t_ms"].get<long long>() - refused[2]["t_ms"].get<long long>(), 395);
    EXPECT_EQ(events("text").size(), 1u);
}

struct LimitedSend {
    const char* name;
    const char* endpoint;  // the request that the service refuses twice as too fast
    const char* event;     // what the service records once it goes through
};

class EveryKindOfSend : public WebClientLimits, public ::testing::WithParamInterface<LimitedSend> {};

TEST_P(EveryKindOfSend, WaitsOutTheLimitAndGoesThroughOnce)
{
    json sc = base_scenario();
    sc["faults"] = {{"requests", json::array({{{"path", GetParam().endpoint}, {"answer", "ret"}, {"ret", 1205},
                                               {"count", 2}}})}};
    start_with(sc);

    const std::string name = GetParam().name;
    std::string op;
    if (name == "text") {
        op = "send_text";
        client->send_text("你好", kFriendA);
    } else if (name == "friend") {
        op = "befriend";
        client->befriend(kMemberM);
    } else {
        op = "send_picture_file";
        client->send_picture_file(picture(), kFriendA);
    }
    EXPECT_EQ(notices.pauses(), (std::vector<Pause>{{op, 100ms}, {op, 200ms}}));
    EXPECT_EQ(events(GetParam().event).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sends, EveryKindOfSend,
                         ::testing::Values(LimitedSend{"text", "webwxsendmsg", "text"},
                                           LimitedSend{"upload", "webwxuploadmedia", "picture"},
                                           LimitedSend{"picture", "webwxsendmsgimg", "picture"},
                                           LimitedSend{"friend", "webwxverifyuser", "verify"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebClientLimits, AnotherRefusalRaisesAtOnceWithItsCode)
{
    json sc = base_scenario();
    sc["faults"] = {{"requests", json::array({{{"path", "webwxsendmsg"}, {"to", kFriendB}, {"answer", "ret"},
                                               {"ret", 1204}}})}};
    start_with(sc);
    try {
        client->send_text("你好", kFriendB);
        FAIL() << "the send went through";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.code(), 1204);
        EXPECT_EQ(e.cause(), FailureCause::Refused);
    }
    EXPECT_TRUE(notices.pauses().empty());
    client->send_text("你好", kFriendA);
    EXPECT_EQ(events("text").size(), 1u);
}

TEST_F(WebClientLimits, StopEndsAPauseAtOnce)
{
    json sc = base_scenario();
    sc["faults"] = {{"requests", json::array({{{"path", "webwxsendmsg"}, {"answer", "ret"}, {"ret", 1205}}})}};
    WebClientSettings settings = limit_settings();
    settings.first_send_pause = 30s;
    settings.longest_send_pause = 30s;
    settings.send_patience = 120s;
    start_with(sc, settings);

    auto send = std::async(std::launch::async, [&] { client->send_text("你好", kFriendA); });
    ASSERT_TRUE(notices.wait_for_pause(5s));
    auto stopped = std::chrono::steady_clock::now();
    client->stop();
    ASSERT_EQ(send.wait_for(15s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s) << "the pause of 30 s ran on";
    try {
        send.get();
        FAIL() << "the send went through";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.cause(), FailureCause::Stopping);
    }
    EXPECT_TRUE(events("text").empty());
}

}  // namespace
}  // namespace tavrin::webtest
