// The account's one pace, with the requests stood in for by functions that
// record when they ran and are refused as too fast when the test says so.
#include "chat/web/send_pace.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pauses of 200, 400, 800 ms; a first gap of 150 ms narrowing to 20 ms.
WebClientSettings pace_settings()
{
    WebClientSettings s;
    s.first_send_pause = 200ms;
    s.longest_send_pause = 800ms;
    s.send_patience = 10s;
    s.first_send_gap = 150ms;
    s.shortest_send_gap = 20ms;
    return s;
}

struct Attempt {
    std::string who;
    Clock::time_point began;
    Clock::time_point ended;
    bool refused;
};

class PaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pace = std::make_unique<SendPace>(pace_settings(), mutex, changed, stopped,
                                          [this](const std::string& op, std::chrono::milliseconds pause) {
                                              std::lock_guard lock(log_mutex);
                                              told.push_back({op, pause});
                                          });
    }
    void TearDown() override
    {
        stop();
        for (std::thread& t : threads)
            t.join();
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        changed.notify_all();
    }

    // One call of one request. `refusals`: how many times the service
    // refuses it as too fast before it goes through.
    void send(const std::string& who, bool reply, int refusals = 0, std::chrono::milliseconds takes = 5ms)
    {
        SendPace::Call call = pace->call(reply);
        request(call, who, refusals, takes);
    }
    void request(SendPace::Call& call, const std::string& who, int refusals, std::chrono::milliseconds takes,
                 bool counted = true)
    {
        int left = refusals;
        pace->request(call, "send_text", counted, [&] {
            Attempt a{who, Clock::now(), {}, left > 0};
            std::this_thread::sleep_for(takes);
            a.ended = Clock::now();
            {
                std::lock_guard lock(log_mutex);
                attempts.push_back(a);
            }
            if (left-- > 0)
                throw ChatError("send_text", 1205, "too fast", FailureCause::Refused);
        });
    }
    void in_thread(std::function<void()> body)
    {
        threads.emplace_back([body = std::move(body)] {
            try {
                body();
            } catch (const ChatError&) {
            }
        });
    }
    std::vector<Attempt> recorded()
    {
        std::lock_guard lock(log_mutex);
        return attempts;
    }
    std::vector<std::string> order()
    {
        std::vector<std::string> out;
        for (const Attempt& a : recorded())
            out.push_back(a.who + (a.refused ? " refused" : ""));
        return out;
    }
    bool wait_for_attempts(size_t n, std::chrono::milliseconds timeout = 5s)
    {
        for (auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(2ms))
            if (recorded().size() >= n)
                return true;
        return false;
    }

    bool wait_for_told(size_t n, std::chrono::milliseconds timeout = 5s)
    {
        for (auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
            std::lock_guard lock(log_mutex);
            if (told.size() >= n)
                return true;
        }
        return false;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stopped{false};
    std::unique_ptr<SendPace> pace;
    std::vector<std::thread> threads;
    std::mutex log_mutex;
    std::vector<Attempt> attempts;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> told;
};

// A broadcast send is refused; meanwhile a reply and another broadcast send
// come. Nothing knocks during the pause; then the reply alone tries first,
// and the broadcast's sends follow, oldest first, one after the other.
TEST_F(PaceTest, ARefusalHoldsEverySendAndTheReplyTriesFirstAlone)
{
    in_thread([&] { send("broadcast 1", false, 1, 30ms); });
    ASSERT_TRUE(wait_for_told(1));
    const Clock::time_point refused = recorded()[0].ended;
    in_thread([&] { send("broadcast 2", false, 0, 30ms); });
    std::this_thread::sleep_for(20ms);
    in_thread([&] { send("reply", true, 0, 30ms); });
    ASSERT_TRUE(wait_for_attempts(4));

    EXPECT_EQ(order(), (std::vector<std::string>{"broadcast 1 refused", "reply", "broadcast 1", "broadcast 2"}));
    const std::vector<Attempt> a = recorded();
    EXPECT_GE(a[1].began - refused, 195ms) << "a send knocked during the pause";
    for (size_t i = 2; i < a.size(); ++i)
        EXPECT_GE(a[i].began, a[i - 1].ended) << "two sends at once after the pause";
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::chrono::milliseconds>>{{"send_text", 200ms}}));
}

// The pause is the account's: it doubles while refusals go on, whoever is
// refused, and a send that goes through starts it afresh.
TEST_F(PaceTest, OneLadderOfPausesForTheAccount)
{
    in_thread([&] { send("reply 1", true, 2); });
    // Reply 2 comes once the account is paused, not while reply 1's first
    // try is still on its way back.
    ASSERT_TRUE(wait_for_told(1));
    in_thread([&] { send("reply 2", true, 1); });
    ASSERT_TRUE(wait_for_attempts(5));
    send("reply 3", true, 1);
    std::lock_guard lock(log_mutex);
    using P = std::pair<std::string, std::chrono::milliseconds>;
    // reply 1 refused (200), refused again (400), through; reply 2 refused
    // (afresh: 200), through; reply 3 refused (200), through.
    EXPECT_EQ(told, (std::vector<P>{{"send_text", 200ms}, {"send_text", 400ms}, {"send_text", 200ms},
                                    {"send_text", 200ms}}));
}

// A reply's call of two requests (a picture's upload and its send) keeps
// the broadcast's send waiting until both are done.
TEST_F(PaceTest, TheOthersWaitWhileAReplysCallIsUnderWay)
{
    {
        SendPace::Call reply = pace->call(true);
        request(reply, "upload", 0, 20ms, false);
        in_thread([&] { send("broadcast", false); });
        std::this_thread::sleep_for(50ms);
        request(reply, "picture", 0, 20ms);
        EXPECT_EQ(order(), (std::vector<std::string>{"upload", "picture"}));
    }
    ASSERT_TRUE(wait_for_attempts(3));
    EXPECT_EQ(order(), (std::vector<std::string>{"upload", "picture", "broadcast"}));
}

// After a refusal the broadcast's sends are spaced by the first gap, which
// narrows by a thirty-second of the way to the shortest with each send that
// goes through.
TEST_F(PaceTest, TheBroadcastsSendsAreSpacedAfterARefusalAndTheGapNarrows)
{
    EXPECT_EQ(pace->gap(), 0ms);
    std::chrono::nanoseconds expected = 150ms;
    for (int i = 1; i <= 4; ++i) {
        send(std::to_string(i), false, i == 1 ? 1 : 0);
        expected = 20ms + (expected - 20ms) * 31 / 32;
        EXPECT_EQ(pace->gap(), std::chrono::duration_cast<std::chrono::milliseconds>(expected)) << i;
    }
    const std::vector<Attempt> a = recorded();
    ASSERT_EQ(a.size(), 5u);
    EXPECT_GE(a[2].began - a[1].began, 140ms);
    EXPECT_GE(a[3].began - a[2].began, 135ms);
    EXPECT_GE(a[4].began - a[3].began, 130ms);
}

// The second refusal of a run measures what the limit lets through: the
// counted sends between the first refusals of two runs, over the time
// between them, a twentieth more.
TEST_F(PaceTest, TheGapIsWhatTheLimitWasSeenToLetThrough)
{
    send("a", false, 1);
    for (int i = 0; i < 8; ++i)
        send("b" + std::to_string(i), false);
    send("c", false, 1);
    const std::vector<Attempt> a = recorded();
    ASSERT_EQ(a.size(), 12u);
    ASSERT_TRUE(a[10].refused);
    // Nine went through between the two refusals; c's own success then
    // narrows the gap once.
    const std::chrono::nanoseconds measured = (a[10].ended - a[0].ended) * 21 / (20 * 9);
    const std::chrono::nanoseconds expected = 20ms + (measured - 20ms) * 31 / 32;
    using Ms = std::chrono::duration<double, std::milli>;
    EXPECT_NEAR(Ms(pace->gap()).count(), Ms(expected).count(), 10.0);
}

// A limit that refuses the first try after a pause too blocks outright:
// spacing would only slow the sends, and that run measures nothing.
TEST_F(PaceTest, ALimitThatBlocksOutrightIsNotSpacedFor)
{
    send("a", false, 2);
    EXPECT_EQ(pace->gap(), 0ms);
    send("b", false);
    send("c", false, 1);
    EXPECT_EQ(pace->gap(), 0ms);
}

TEST_F(PaceTest, StopEndsEveryWaitAtOnce)
{
    in_thread([&] { send("refused", false, 5); });
    ASSERT_TRUE(wait_for_told(1));
    std::vector<std::thread> waiting;
    std::atomic<int> stopping{0};
    for (bool reply : {true, false})
        waiting.emplace_back([&, reply] {
            try {
                send(reply ? "reply" : "other", reply);
            } catch (const ChatError& e) {
                if (e.cause() == FailureCause::Stopping)
                    ++stopping;
            }
        });
    std::this_thread::sleep_for(50ms);
    const auto asked = Clock::now();
    stop();
    for (std::thread& t : waiting)
        t.join();
    EXPECT_LT(Clock::now() - asked, 500ms);
    EXPECT_EQ(stopping, 2);
    EXPECT_EQ(recorded().size(), 1u);
}

}  // namespace
}  // namespace tavrin::web
