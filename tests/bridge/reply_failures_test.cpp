// The log's lines for replies that failed: each cause told at once, its
// repeats within the minute counted into one line when the minute is over.
#include "bridge/reply_failures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/client_notices.h"
#include "bridge/window_bridge.h"
#include "tests/support/no_threads.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class ReplyFailures : public ::testing::Test {
protected:
    void SetUp() override
    {
        WindowBridge window;
        window.write_log = [this](const LogWrite& w) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(w.text);
            }
            changed_.notify_all();
        };
        install_window_bridge(window);
    }
    void TearDown() override { install_window_bridge({}); }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool wait_for_lines(size_t n, std::chrono::milliseconds timeout = 2s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

TEST_F(ReplyFailures, EachCauseIsToldOnceAMinuteAndItsRepeatsCountedWhenTheMinuteIsOver)
{
    ReplyFailureLog log(300ms);
    log.failed("老张", 1205);
    log.failed("李四", 1205);
    log.failed("群一", 0);  // another cause: told at once
    log.failed("王五", 1205);
    EXPECT_EQ(lines(), (std::vector<std::string>{"\n 回复失败：老张（1205）", "\n 回复失败：群一（0）"}));

    ASSERT_TRUE(wait_for_lines(3));
    EXPECT_EQ(lines()[2], "\n 回复失败：又有 2 条（1205）");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lines().size(), 3u) << "the cause without repeats has nothing to count";

    // The minute is over: the next one of the cause is told again.
    log.failed("老张", 1205);
    EXPECT_EQ(lines().back(), "\n 回复失败：老张（1205）");
    EXPECT_EQ(lines().size(), 4u);
}

TEST_F(ReplyFailures, TheChatsNameIsShownAsTheTraceShowsIt)
{
    ReplyFailureLog log(1h);
    log.failed("\x1b]2;老张\x07", 1205);
    EXPECT_EQ(lines(), (std::vector<std::string>{"\n 回复失败：\\u001b]2;老张\\u0007（1205）"}));
}

TEST_F(ReplyFailures, WhatIsCountedWhenTheLogEndsIsToldThen)
{
    {
        ReplyFailureLog log(1h);
        log.failed("老张", 1);
        log.failed("老张", 1);
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"\n 回复失败：老张（1）", "\n 回复失败：又有 1 条（1）"}));
}

// A system out of threads: the program goes on, and the count is told with
// the next failure after its minute instead of when the minute is over.
TEST_F(ReplyFailures, WithNoThreadToTellACountItIsToldLaterAndNothingEnds)
{
    if (!testing::NoThreadsToSpare::holds())
        GTEST_SKIP() << "threads start here however large their stack";
    ReplyFailureLog log(50ms);
    log.failed("老张", 1205);
    log.failed("李四", 1205);
    ASSERT_TRUE(wait_for_lines(2));  // told by a thread, which then ends
    log.failed("王五", 1205);

    ::testing::internal::CaptureStderr();
    {
        testing::NoThreadsToSpare none;
        log.failed("赵六", 1205);  // a repeat, and no thread to count it with
    }
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("no thread"), std::string::npos);
    std::this_thread::sleep_for(100ms);  // its minute is over
    log.failed("钱七", 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{"\n 回复失败：老张（1205）", "\n 回复失败：又有 1 条（1205）",
                                                 "\n 回复失败：王五（1205）", "\n 回复失败：又有 1 条（1205）",
                                                 "\n 回复失败：钱七（0）"}));
}

// The program's notices live in a static made before the window bridge's
// statics; the count they tell at exit must still reach the bridge.
TEST(ReplyFailuresAtExit, TheCountToldAtExitReachesALiveBridge)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static LogNotices notices(1h);
            const std::string prefix(64, '>');  // kept by the writer on the heap
            WindowBridge window;
            window.write_log = [prefix](const LogWrite& w) { std::fputs((w.text + prefix).c_str(), stderr); };
            install_window_bridge(window);
            notices.reply_failed("老张", ChatError("send_text", 1205, "too fast", FailureCause::Refused));
            notices.reply_failed("李四", ChatError("send_text", 1205, "too fast", FailureCause::Refused));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "回复失败：又有 1 条（1205）>");
}

// The code shown is the service's of a refusal, as in the broadcast's
// failure line; exit is no news.
TEST_F(ReplyFailures, TheNoticesShowARefusalsCodeAndLeaveExitOut)
{
    LogNotices notices(1h);
    notices.reply_failed("老张", ChatError("send_text", 1205, "too fast", FailureCause::Refused));
    notices.reply_failed("李四", ChatError("send_text", 0, "no answer", FailureCause::Unreachable));
    notices.reply_failed("王五", ChatError("send_text", 500, "HTTP 500", FailureCause::Other));
    notices.reply_failed("赵六", ChatError("send_text", 0, "stopping", FailureCause::Stopping));
    notices.reply_failed("钱七", std::runtime_error("bad"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"\n 回复失败：老张（1205）", "\n 回复失败：李四（0）"}));
}

}  // namespace
}  // namespace tavrin
