// The dispatch loop through the service's faults, the session's end and
// the program's exit.
#include <filesystem>

#include "chat/web/kept_login_state.h"
#include "tests/chat/web/web_client_fixture.h"

namespace tavrin::webtest {
namespace {

struct FaultCase {
    const char* path;
    const char* answer;
};

class ServiceFault : public WebClientTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ServiceFault, IsSurvivedWithNoMessageLostOrDoubled)
{
    // Short timeouts, so a stalled answer costs a second, not half a minute.
    WebClientSettings s = fast_settings();
    s.long_poll_timeout = 1s;
    s.request_timeout = 1s;
    start_receiving(base_scenario(), s);
    queue_text("before");
    ASSERT_TRUE(wait_for_text("before"));

    json fault = {{"path", GetParam().path}, {"answer", GetParam().answer}, {"count", 3}};
    if (std::string(GetParam().answer) == "delay")
        fault["delay_ms"] = 1500;  // longer than the timeouts
    sim->inject_fault(fault);
    queue_text("during 1");
    queue_text("during 2");
    ASSERT_TRUE(wait_for_text("during 2", 30s));
    queue_text("after");
    ASSERT_TRUE(wait_for_text("after", 30s));

    std::vector<std::string> contents;
    for (const Delivery& d : deliveries())
        contents.push_back(d.message.Content);
    EXPECT_EQ(contents, (std::vector<std::string>{"before", "during 1", "during 2", "after"}));
    EXPECT_TRUE(client->logged_in());
    EXPECT_FALSE(loop_done());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServiceFault,
    ::testing::Values(FaultCase{"synccheck", "http_500"}, FaultCase{"synccheck", "truncated"},
                      FaultCase{"synccheck", "malformed"}, FaultCase{"synccheck", "drop"},
                      FaultCase{"synccheck", "delay"}, FaultCase{"webwxsync", "http_500"},
                      FaultCase{"webwxsync", "truncated"}, FaultCase{"webwxsync", "malformed"},
                      FaultCase{"webwxsync", "drop"}, FaultCase{"webwxsync", "delay"}),
    [](const auto& info) { return std::string(info.param.path) + "_" + info.param.answer; });

TEST_F(WebClientTest, RetryPausesGrowUpToTheLongest)
{
    WebClientSettings s = fast_settings();
    s.first_retry_pause = 100ms;
    s.longest_retry_pause = 400ms;
    start_receiving(base_scenario(), s);
    auto began = std::chrono::steady_clock::now();
    sim->inject_fault({{"path", "synccheck"}, {"answer", "http_500"}, {"count", 5}});
    queue_text("through");
    ASSERT_TRUE(wait_for_text("through", 20s));
    // 100 + 200 + 400 + 400 + 400 ms of pauses at least; the exact time is
    // not the point, only that the pauses grew and were capped.
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 20s);
}

TEST_F(WebClientTest, SomethingNewWithNothingBehindItIsPolledAfterGrowingPauses)
{
    WebClientSettings s = fast_settings();
    s.first_retry_pause = 100ms;
    s.longest_retry_pause = 400ms;
    start_receiving(base_scenario(), s);
    queue_text("before");
    ASSERT_TRUE(wait_for_text("before"));

    // synccheck says "something new" five times; each webwxsync after it brings nothing.
    sim->inject_fault({{"path", "synccheck"}, {"answer", "selector"}, {"count", 5}});
    ASSERT_TRUE(eventually([&] { return events("fault").size() == 5; }));
    std::vector<json> served = events("fault");
    // Between the first and the fifth: 100 + 200 + 400 + 400 ms of pauses at
    // least, where a loop that polls again at once takes a few milliseconds.
    EXPECT_GE(served[4]["t_ms"].get<long long>() - served[0]["t_ms"].get<long long>(), 1000);

    queue_text("after");
    ASSERT_TRUE(wait_for_text("after"));
    EXPECT_TRUE(client->logged_in());
    EXPECT_FALSE(loop_done());
}

// What the loop tells the program of messages it lost.
class LossNotices : public ClientNotices {
public:
    void messages_lost(ReceiveLoss why) override
    {
        std::lock_guard lock(mutex_);
        losses_.push_back(why);
    }
    std::vector<ReceiveLoss> losses() const
    {
        std::lock_guard lock(mutex_);
        return losses_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ReceiveLoss> losses_;
};

TEST_F(WebClientTest, AnAnswerTooLargeToTakeIsGivenUpAndReceivingGoesOn)
{
    WebClientSettings s = fast_settings();
    s.sync_answer_max = 64 * 1024;
    start(base_scenario(), s);
    register_all(*client);
    LossNotices notices;
    client->set_notices(&notices);
    client->login(true);
    // A burst of long texts, all due before the loop's first webwxsync: one
    // answer of twice the cap.
    for (int i = 0; i < 8; ++i)
        queue_text(std::string(16 * 1024, static_cast<char>('a' + i)));
    run_loop();
    ASSERT_TRUE(eventually([&] { return !notices.losses().empty(); }));
    queue_text("small after");
    ASSERT_TRUE(wait_for_text("small after"));
    EXPECT_EQ(notices.losses(), std::vector<ReceiveLoss>{ReceiveLoss::TooLarge});
    std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), 1u) << "the burst is lost, and only the burst";
    EXPECT_EQ(got[0].message.Content, "small after");
    EXPECT_TRUE(client->logged_in());
    EXPECT_FALSE(loop_done());
    // One login and no other: the session is the same.
    EXPECT_EQ(prompt.codes().size(), 1u);
}

TEST_F(WebClientTest, AnAnswerUnreadableTimeAfterTimeIsGivenUpAndReceivingGoesOn)
{
    start();
    register_all(*client);
    LossNotices notices;
    client->set_notices(&notices);
    client->login(true);
    // Every answer from the same key is unreadable, five times in a row.
    sim->inject_fault({{"path", "webwxsync"}, {"answer", "malformed"}, {"count", 5}});
    queue_text("held back");
    run_loop();
    ASSERT_TRUE(eventually([&] { return !notices.losses().empty(); }));
    queue_text("after");
    ASSERT_TRUE(wait_for_text("after"));
    EXPECT_EQ(notices.losses(), std::vector<ReceiveLoss>{ReceiveLoss::Unreadable});
    // What the service never handed out it still has.
    std::vector<std::string> contents;
    for (const Delivery& d : deliveries())
        contents.push_back(d.message.Content);
    EXPECT_EQ(contents, (std::vector<std::string>{"held back", "after"}));
    EXPECT_TRUE(client->logged_in());
}

class SessionEnd : public WebClientTest, public ::testing::WithParamInterface<int> {};

// What a push login needs stays kept, without the session's tokens.
void expect_kept_for_a_push_only(const std::string& state_path)
{
    auto kept = web::load_kept_login_state(state_path);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->has_session());
    EXPECT_TRUE(kept->sid.empty() && kept->skey.empty() && kept->pass_ticket.empty());
    EXPECT_TRUE(kept->can_push());
}

TEST_P(SessionEnd, EndsTheLoopDropsTheLoginAndTheKeptSession)
{
    start();
    register_all(*client);
    client->login(true);
    ASSERT_TRUE(std::filesystem::exists(state_path));
    run_loop();
    queue_text("before");
    ASSERT_TRUE(wait_for_text("before"));
    sim->end_session(GetParam());
    ASSERT_TRUE(wait_until([&] { return loop_done(); }));
    // The loop tells why it ended, so that the window can say so.
    ASSERT_TRUE(loop_failure());
    EXPECT_EQ(loop_failure()->cause(), FailureCause::SessionEnded);
    EXPECT_EQ(loop_failure()->code(), GetParam());
    EXPECT_FALSE(client->logged_in());
    expect_kept_for_a_push_only(state_path);
    expect_rejections = true;
    // And so does every operation after it.
    try {
        client->send_text("x", kFriendA);
        ADD_FAILURE() << "a send after the end of the session went through";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.cause(), FailureCause::SessionEnded);
        EXPECT_EQ(e.code(), GetParam());
    }
    // The next login starts afresh with a code.
    client->login(true);
    EXPECT_EQ(prompt.codes().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Retcodes, SessionEnd, ::testing::Values(1100, 1101, 1102));

TEST_F(WebClientTest, ScenarioEndingTheSessionEndsTheLoop)
{
    json sc = base_scenario();
    sc["faults"] = {{"end_session_after_ms", 300}, {"end_session_retcode", 1100}};
    start(sc);
    client->login(true);
    run_loop();
    ASSERT_TRUE(wait_until([&] { return loop_done(); }));
    EXPECT_FALSE(client->logged_in());
    expect_kept_for_a_push_only(state_path);
}

TEST_F(WebClientTest, SessionEndSeenByASendAlsoDropsTheLogin)
{
    start();
    client->login(true);
    sim->end_session(1101);
    expect_rejections = true;
    try {
        client->send_text("x", kFriendA);
        FAIL();
    } catch (const ChatError& e) {
        EXPECT_EQ(e.operation(), "send_text");
        EXPECT_EQ(e.code(), 1101);
        EXPECT_EQ(e.cause(), FailureCause::SessionEnded);
    }
    EXPECT_FALSE(client->logged_in());
    expect_kept_for_a_push_only(state_path);
}

TEST_F(WebClientTest, StopEndsALoopHeldInItsLongPoll)
{
    json sc = base_scenario();
    sc["login"]["hold_ms"] = 20000;
    WebClientSettings s = fast_settings();
    s.long_poll_timeout = 35s;
    start(sc, s);
    client->login(true);
    run_loop();
    std::this_thread::sleep_for(300ms);  // well inside the poll
    auto began = std::chrono::steady_clock::now();
    client->stop();
    ASSERT_TRUE(wait_until([&] { return loop_done(); }, 15s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the poll ran on";
    EXPECT_FALSE(loop_failure());  // a stop is no failure
    EXPECT_TRUE(std::filesystem::exists(state_path));  // exit keeps the login for next time
}

TEST_F(WebClientTest, StopEndsALoopInItsRetryPause)
{
    WebClientSettings s = fast_settings();
    s.first_retry_pause = 30s;
    start(base_scenario(), s);
    client->login(true);
    sim->inject_fault({{"path", "synccheck"}, {"answer", "http_500"}, {"count", 100}});
    run_loop();
    std::this_thread::sleep_for(300ms);
    client->stop();
    EXPECT_TRUE(wait_until([&] { return loop_done(); }, 2s));
}

TEST_F(WebClientTest, DispatchNeedsALogin)
{
    start();
    try {
        client->dispatch_loop();
        FAIL();
    } catch (const ChatError& e) {
        EXPECT_EQ(e.operation(), "dispatch_loop");
    }
}

}  // namespace
}  // namespace tavrin::webtest
