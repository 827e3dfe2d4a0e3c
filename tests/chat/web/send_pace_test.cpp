// The account's one pace, with the requests stood in for by functions that
// record when they ran and are refused as too fast when the test says so.
#include "chat/web/send_pace.h"

#include <algorithm>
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
        make_pace(pace_settings());
    }
    void make_pace(const WebClientSettings& settings)
    {
        pace = std::make_unique<SendPace>(
            settings, mutex, changed, stopped,
            SendPace::Told{[this](const std::string& op, std::chrono::milliseconds pause) {
                               std::lock_guard lock(log_mutex);
                               told.push_back({op, pause});
                           },
                           [this](SendWait why, std::chrono::milliseconds spacing) {
                               std::lock_guard lock(log_mutex);
                               waits.push_back({why, spacing});
                           }});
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
            ++begun;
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

    bool wait_for_begun(int n, std::chrono::milliseconds timeout = 5s)
    {
        for (auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(2ms))
            if (begun >= n)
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
    std::atomic<int> begun{0};
    std::mutex log_mutex;
    std::vector<Attempt> attempts;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> told;
    std::vector<std::pair<SendWait, std::chrono::milliseconds>> waits;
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
// refused, and each send that goes through brings it down one step, not
// back to the first at once.
TEST_F(PaceTest, OneLadderOfPausesForTheAccountThatComesDownAStepASend)
{
    WebClientSettings s = pace_settings();
    s.longest_send_pause = 3200ms;
    make_pace(s);
    in_thread([&] { send("reply 1", true, 3); });
    // Reply 2 comes once the account is paused, not while reply 1's first
    // try is still on its way back.
    ASSERT_TRUE(wait_for_told(1));
    in_thread([&] { send("reply 2", true, 0); });
    ASSERT_TRUE(wait_for_attempts(5));
    // Two through since: the ladder is two steps down from 1600 ms.
    send("reply 3", true, 1);
    std::lock_guard lock(log_mutex);
    using P = std::pair<std::string, std::chrono::milliseconds>;
    EXPECT_EQ(told, (std::vector<P>{{"send_text", 200ms}, {"send_text", 400ms}, {"send_text", 800ms},
                                    {"send_text", 400ms}}));
}

// A send already on its way when another was refused comes back accepted:
// that says nothing of the limit since, so the pause and the ladder stay,
// and after the pause one request finds out, alone.
TEST_F(PaceTest, ASuccessThatStartedBeforeTheRefusalChangesNothingOfItsPause)
{
    in_thread([&] { send("slow", false, 0, 150ms); });
    ASSERT_TRUE(wait_for_begun(1));
    in_thread([&] { send("refused", false, 2); });
    ASSERT_TRUE(wait_for_attempts(4, 10s));
    EXPECT_EQ(order(), (std::vector<std::string>{"refused refused", "slow", "refused refused", "refused"}));
    std::lock_guard lock(log_mutex);
    using P = std::pair<std::string, std::chrono::milliseconds>;
    EXPECT_EQ(told, (std::vector<P>{{"send_text", 200ms}, {"send_text", 400ms}}));
}

// The try after a pause is refused too, and then one send goes through
// before the next refusal: a budget that refills slower than the pause,
// not a block. The gap is what it gains, and the pause is never shorter.
TEST_F(PaceTest, ARefillSlowerThanThePauseIsLearntAsOne)
{
    send("a", false, 2);
    EXPECT_EQ(pace->gap(), 0ms);
    send("b", false, 1);
    // From a's first refusal to b's: the pauses of 200 and 400 ms and the sends.
    EXPECT_GE(pace->gap(), 600ms);
    EXPECT_LE(pace->gap(), 800ms);
    std::lock_guard lock(log_mutex);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_GE(told[2].second, 600ms) << "the pause was shorter than the gap";
}

// A call that has spent its patience gives up at the refusal that would
// take it past it; the account's pause stays whole for the next send.
TEST_F(PaceTest, ACallOutOfPatienceGivesUpWithoutShorteningThePause)
{
    WebClientSettings s = pace_settings();
    s.send_patience = 500ms;
    make_pace(s);
    try {
        send("gives up", false, 5);
        ADD_FAILURE() << "the send went through";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.code(), 1205);
    }
    send("next", false);
    const std::vector<Attempt> a = recorded();
    ASSERT_EQ(a.size(), 3u);
    // Refused at once and after 200 ms; the pause after that is 400 ms,
    // more than the 300 ms of patience left.
    EXPECT_GE(a[2].began - a[1].ended, 395ms);
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(told.size(), 1u);
}

// A call's patience counts all its waiting, not only the pauses after its
// own refusals: held behind a reply's call, it gives up without a knock.
TEST_F(PaceTest, PatienceCountsEveryWait)
{
    WebClientSettings s = pace_settings();
    s.send_patience = 600ms;
    make_pace(s);
    in_thread([&] { send("reply", true, 0, 900ms); });
    ASSERT_TRUE(wait_for_begun(1));
    try {
        send("waiting", false);
        ADD_FAILURE() << "the send went through";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.code(), 1205);
        EXPECT_EQ(e.cause(), FailureCause::Refused);
    }
    EXPECT_EQ(begun, 1);
}

// Once the account has met the limit, replies are spaced by the gap too;
// and while replies keep coming, every fourth send that goes through is
// the broadcast's, which is told once that it waits for them.
TEST_F(PaceTest, RepliesKeepTheGapAndTheBroadcastHasItsTurn)
{
    WebClientSettings s = pace_settings();
    s.first_send_gap = 400ms;
    make_pace(s);
    send("first", true, 1);
    in_thread([&] {
        for (int i = 0; i < 3; ++i)
            send("broadcast", false);
    });
    in_thread([&] {
        for (int i = 0; i < 9; ++i)
            send("reply", true);
    });
    ASSERT_TRUE(wait_for_attempts(14, 20s));
    const std::vector<Attempt> a = recorded();
    std::string seen;
    for (size_t i = 2; i < a.size(); ++i) {
        seen += a[i].who == "reply" ? 'r' : 'b';
        // The gap narrows from 388 ms by a thirty-second a send.
        EXPECT_GE(a[i].began - a[i - 1].began, 270ms) << "sends closer than the gap at " << i;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 'b'), 3) << seen;
    EXPECT_EQ(seen.find("rrrr"), std::string::npos) << "the broadcast waited behind four replies: " << seen;
    std::lock_guard lock(log_mutex);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].first, SendWait::ForReplies);
}

// A gap of whole seconds is told as the sends wait for it, once, and not
// again for every send while it stays the same in whole seconds; the pause
// after the refusal is as long as the gap.
TEST_F(PaceTest, ASpacingOfSecondsIsToldOnce)
{
    WebClientSettings s = pace_settings();
    s.first_send_gap = 1600ms;
    s.longest_send_pause = 3s;
    make_pace(s);
    send("a", false, 1);
    send("b", false);
    send("c", false);
    std::lock_guard lock(log_mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].second, 1600ms);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].first, SendWait::Spaced);
    EXPECT_GE(waits[0].second, 1500ms);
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
// between them, a twentieth more. A measured gap narrows slowly.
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
    const std::chrono::nanoseconds expected = 20ms + (measured - 20ms) * 511 / 512;
    using Ms = std::chrono::duration<double, std::milli>;
    // The pace stamps each refusal a moment after the attempt ends; on a busy
    // machine that moment may be long. The margin takes a tenth of a second
    // of it and still tells the measured gap from the first (150 ms,
    // narrowing) and from the shortest.
    EXPECT_NEAR(Ms(pace->gap()).count(), Ms(expected).count(), 25.0);
    EXPECT_GT(pace->gap(), 155ms);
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
    // Pauses far longer than any delay of a busy machine, and a patience
    // that waits for them (a send that would wait past it gives up at once).
    WebClientSettings settings = pace_settings();
    settings.first_send_pause = 60s;
    settings.longest_send_pause = 120s;
    settings.send_patience = 10min;
    make_pace(settings);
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
    EXPECT_LT(Clock::now() - asked, 20s) << "a wait ran on after the stop";
    EXPECT_EQ(stopping, 2);
    EXPECT_EQ(recorded().size(), 1u);
}

}  // namespace
}  // namespace tavrin::web
