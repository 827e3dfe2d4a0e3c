// The parts of the bridge that exit and the client's notices lean on: pauses
// that exit cuts short, the broadcast buttons' hook, and the log line of a
// pause for the sending limit.
#include "bridge/window_bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "bridge/client_notices.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PlainPauses : public ::testing::Test {
protected:
    void TearDown() override { cut_pauses_short(false); }
};

TEST_F(PlainPauses, ExitCutsAPauseUnderWayShortAndLaterOnesDoNotWait)
{
    auto started = Clock::now();
    auto pausing = std::async(std::launch::async, [] { plain_pause(30s); });
    ASSERT_EQ(pausing.wait_for(200ms), std::future_status::timeout);
    cut_pauses_short();
    ASSERT_EQ(pausing.wait_for(15s), std::future_status::ready);
    EXPECT_LT(Clock::now() - started, 15s) << "the pause of 30 s ran on";

    // Later ones return at once, however long they were to be.
    auto again = Clock::now();
    plain_pause(30s);
    EXPECT_LT(Clock::now() - again, 15s);

    cut_pauses_short(false);
    again = Clock::now();
    pause_half_second();
    EXPECT_GE(Clock::now() - again, 450ms);
}

TEST(BroadcastButtons, AreReachedThroughTheirOwnHook)
{
    std::vector<bool> broadcasts, auto_reply;
    WindowBridge window;
    window.enable_auto_reply = [&](bool on) { auto_reply.push_back(on); };
    window.enable_broadcasts = [&](bool on) { broadcasts.push_back(on); };
    install_window_bridge(window);
    enable_broadcast_buttons(false);
    enable_broadcast_buttons(true);
    install_window_bridge({});
    enable_broadcast_buttons(false);  // no window: nothing

    EXPECT_EQ(broadcasts, (std::vector<bool>{false, true}));
    EXPECT_TRUE(auto_reply.empty());
}

struct PauseCase {
    std::chrono::milliseconds pause;
    std::string line;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.pause.count() << " ms"; }

class LimitNotice : public ::testing::TestWithParam<PauseCase> {};

TEST_P(LimitNotice, SaysThePauseInWholeSecondsInTheLogAndOnStandardError)
{
    std::vector<std::string> log;
    install_window_bridge({[&](const LogWrite& w) { log.push_back(w.text); }, {}, {}});
    LogNotices notices;
    ::testing::internal::CaptureStderr();
    notices.send_paused("send_text", GetParam().pause);
    const std::string err = ::testing::internal::GetCapturedStderr();
    install_window_bridge({});

    EXPECT_EQ(log, std::vector<std::string>{GetParam().line});
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("send_text"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Pauses, LimitNotice,
                         ::testing::Values(PauseCase{10s, "\n 发送太频繁，10 秒后重试"},
                                           PauseCase{300s, "\n 发送太频繁，300 秒后重试"},
                                           PauseCase{1500ms, "\n 发送太频繁，2 秒后重试"},
                                           PauseCase{50ms, "\n 发送太频繁，1 秒后重试"}));

// Why sends wait when the service did not refuse them just now: the
// broadcast lets the replies go first, or the sends are spaced.
TEST(WaitNotice, SaysWhySendsWaitInTheLog)
{
    std::vector<std::string> log;
    install_window_bridge({[&](const LogWrite& w) { log.push_back(w.text); }, {}, {}});
    LogNotices notices;
    ClientNotices& as_the_client_sees_it = notices;
    as_the_client_sees_it.send_waiting(SendWait::ForReplies, 0ms);
    as_the_client_sees_it.send_waiting(SendWait::Spaced, 2600ms);
    as_the_client_sees_it.send_waiting(SendWait::Spaced, 31500ms);
    install_window_bridge({});
    EXPECT_EQ(log, (std::vector<std::string>{"\n 先发送回复，遍发随后继续", "\n 发送太频繁，每 3 秒发送一条",
                                             "\n 发送太频繁，每 32 秒发送一条"}));
}

// Messages the client lost on their way in are a plain line in the log.
TEST(LossNotice, SaysWhatWasLostInTheLog)
{
    std::vector<std::string> log;
    install_window_bridge({[&](const LogWrite& w) { log.push_back(w.text); }, {}, {}});
    LogNotices notices;
    ClientNotices& as_the_client_sees_it = notices;
    as_the_client_sees_it.messages_lost(ReceiveLoss::TooLarge);
    as_the_client_sees_it.messages_lost(ReceiveLoss::Unreadable);
    install_window_bridge({});
    EXPECT_EQ(log, (std::vector<std::string>{"\n 有消息未能接收：服务的回答过大", "\n 有消息未能接收：服务的回答无法读取"}));
}

// A login that cannot be kept is said once a run, in the words of its cause.
TEST(KeptLoginNotice, SaysOnceWhyTheLoginCannotBeKept)
{
    std::vector<std::string> log;
    install_window_bridge({[&](const LogWrite& w) { log.push_back(w.text); }, {}, {}});
    LogNotices notices;
    notices.login_not_kept(FileProblem::ReadOnly);
    notices.login_not_kept(FileProblem::Full);
    install_window_bridge({});
    EXPECT_EQ(log, std::vector<std::string>{"\n 无法保存登录状态：文件夹只读"});
}

}  // namespace
}  // namespace tavrin
