// 自动回复 on a system with no thread to spare: the click says so in the log
// and leaves the button ready for the next one, which then works.
#include "autoreply/auto_reply.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/autoreply/timeline.h"
#include "tests/support/no_threads.h"

// The command never reads its event; a stand-in keeps the toolkit out of
// this test program.
class wxCommandEvent {};

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::NoThreadsToSpare;
using testing::Timeline;
using testing::TimelineClient;

TEST(AutoReplyThread, AClickWithNoThreadToRunOnLeavesTheButtonUsable)
{
    if (!NoThreadsToSpare::holds())
        GTEST_SKIP() << "threads start here however large their stack";
    Timeline timeline;
    TimelineClient client{timeline};
    client.hold_loop_open = true;
    install_chat_client(client);
    testing::install_timeline_window(timeline);
    wxCommandEvent event;

    ::testing::internal::CaptureStderr();
    {
        NoThreadsToSpare none;
        Buta1(event);
    }
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("command failed"), std::string::npos);
    EXPECT_EQ(timeline.calls(), (std::vector<Call>{{"enable", {"false"}},
                                                   {"enable", {"true"}},
                                                   {"log+", {"\n 自动回复失败：系统资源不足，无法启动"}}}));

    Buta1(event);
    EXPECT_TRUE(timeline.wait_for({"dispatch_loop", {}}));
    EXPECT_TRUE(stop_auto_reply(5s));
    install_window_bridge({});
}

}  // namespace
}  // namespace tavrin
