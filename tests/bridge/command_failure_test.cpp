/*
 * Checks how failures become words. failure_reason turns a ChatError's cause, code and service
 * message into a log phrase. file_problem_words names an errno after file_problem_of classifies
 * it. report_command_failure writes one line to the log through the window bridge and one line to
 * standard error. The fixture's bridge keeps only log writes, and TearDown empties it.
 */
#include "bridge/command_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bridge/window_bridge.h"

namespace tavrin {
namespace {

struct ReasonCase {
    const char* name;
    ChatError failure;
    // The exact phrase expected from failure_reason.
    std::string reason;
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class FailureReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(FailureReason, SaysTheCauseInPlainWords)
{
    EXPECT_EQ(failure_reason(GetParam().failure), GetParam().reason);
}

using C = FailureCause;
// A refusal with a message shows that message, then the code in full-width parentheses. Without a
// message it uses a general phrase with the code. SessionEnded with 1100, 1101 or 1102 gets its
// own words, and any other code gets the generic ending with the code. A trailing true means the
// end came right after login, whichever operation saw it.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailureReason,
    ::testing::Values(
        ReasonCase{"unreachable", ChatError("login", 0, "Could not resolve host", C::Unreachable), "无法连接服务"},
        ReasonCase{"refused_login_with_message",
                   ChatError("login", 1203, "为了你的帐号安全，此微信号不能登录网页微信。", C::Refused),
                   "为了你的帐号安全，此微信号不能登录网页微信。（1203）"},
        ReasonCase{"refused_login_without_message", ChatError("login", 1, "", C::Refused), "服务拒绝登录（1）"},
        // The service's own words, escaped as the trace escapes a text.
        ReasonCase{"refused_login_with_terminal_escapes",
                   ChatError("login", 1, "\x1b]0;被接管\x07拒绝\x1b[2J", C::Refused),
                   "\\u001b]0;被接管\\u0007拒绝\\u001b[2J（1）"},
        ReasonCase{"refused_request", ChatError("friend_list", 1, "no", C::Refused), "服务拒绝了请求（1）"},
        ReasonCase{"too_fast_for_too_long", ChatError("send_text", 1205, "", C::Refused),
                   "发送太频繁，等待后服务仍不接受（1205）"},
        ReasonCase{"cancelled", ChatError("login", 0, "the login was cancelled", C::Cancelled), "登录已取消"},
        ReasonCase{"logged_out_on_the_phone", ChatError("send_text", 1100, "", C::SessionEnded), "已在手机上退出登录"},
        ReasonCase{"logged_in_elsewhere", ChatError("send_text", 1101, "", C::SessionEnded), "已在别处登录"},
        ReasonCase{"invalid", ChatError("send_text", 1102, "", C::SessionEnded), "登录已失效"},
        ReasonCase{"another_end", ChatError("dispatch_loop", 1205, "", C::SessionEnded), "会话已结束（1205）"},
        ReasonCase{"invalid_right_after_the_login", ChatError("dispatch_loop", 1102, "", C::SessionEnded, true),
                   "登录后随即被服务退出（1102），请勿频繁重试"},
        ReasonCase{"invalid_right_after_the_login_seen_by_a_send",
                   ChatError("send_text", 1102, "", C::SessionEnded, true), "登录后随即被服务退出（1102），请勿频繁重试"},
        ReasonCase{"malformed", ChatError("webwxsync", 0, "not JSON", C::Malformed), "服务的回答无法读取"},
        ReasonCase{"other", ChatError("send_text", 7, "odd", C::Other), "出错了（7）"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FailureReason, OfAFailureOutsideTheClientIsGeneral)
{
    // A failure that is not a ChatError gets one general phrase, whatever its message says.
    EXPECT_EQ(failure_reason(std::runtime_error("https://x/?skey=secret")), "程序出错");
}

// What a failed write of a kept file means, from the system's error down to
// the words in the log.
TEST(FileProblemWords, FollowTheSystemsReason)
{
    // EROFS and EACCES both read as a read-only folder; EIO falls to the general write failure.
    std::vector<std::pair<int, std::string>> cases = {
        {EROFS, "文件夹只读"}, {EACCES, "文件夹只读"}, {ENOSPC, "磁盘已满"},
        {EPERM, "文件属于其他用户"}, {EIO, "无法写入文件"},
    };
#ifdef EDQUOT
    // Windows has no errno for a quota: the file layer tells its quota error as ENOSPC.
    cases.push_back({EDQUOT, "磁盘已满"});
#endif
    for (const auto& [error_number, words] : cases)
        EXPECT_EQ(file_problem_words(file_problem_of(error_number)), words) << error_number;
}

class ReportCommandFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Aggregate order: the first member is write_log, and the other two are left empty.
        install_window_bridge({[this](const LogWrite& w) { log_.push_back(w.text); }, {}, {}});
    }
    void TearDown() override { install_window_bridge({}); }

    std::vector<std::string> log_;
};

TEST_F(ReportCommandFailure, WritesOneLineToTheLogAndOneToStandardError)
{
    ::testing::internal::CaptureStderr();
    report_command_failure("遍发好友", ChatError("login", 0, "Couldn't connect to server", FailureCause::Unreachable));
    std::string err = ::testing::internal::GetCapturedStderr();
    // The log line is a line feed and a space, then the command name, 失败：, and the reason.
    EXPECT_EQ(log_, (std::vector<std::string>{"\n 遍发好友失败：无法连接服务"}));
    // Standard error gets the program prefix, then the operation, code and the service's raw
    // message.
    EXPECT_EQ(err, "tavrin: command failed: login failed (code 0): Couldn't connect to server\n");
}

TEST_F(ReportCommandFailure, ShowsTheServicesWordsEscapedOnStandardErrorAndInTheLog)
{
    ::testing::internal::CaptureStderr();
    report_command_failure("自动回复", ChatError("login", 1203, "\x1b[31m不行\x07\n", FailureCause::Refused));
    std::string err = ::testing::internal::GetCapturedStderr();
    // The line feed is escaped too, so standard error still gets one line.
    EXPECT_EQ(err, "tavrin: command failed: login failed (code 1203): \\u001b[31m不行\\u0007\\u000a\n");
    EXPECT_EQ(log_, (std::vector<std::string>{"\n 自动回复失败：\\u001b[31m不行\\u0007\\u000a（1203）"}));
}

TEST_F(ReportCommandFailure, TakesAGivenReason)
{
    ::testing::internal::CaptureStderr();
    // With a reason given, the log uses those words instead of deriving them from the exception.
    report_command_failure("遍发群", "无法读取消息文件", std::runtime_error("mobrek.txt: cannot open"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log_, (std::vector<std::string>{"\n 遍发群失败：无法读取消息文件"}));
}

TEST_F(ReportCommandFailure, SaysNothingInTheLogWhenTheProgramIsExiting)
{
    ::testing::internal::CaptureStderr();
    // A Stopping failure still reaches standard error but adds nothing to the log.
    report_command_failure("遍发群", ChatError("send_text", 0, "the client is stopping", FailureCause::Stopping));
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
    EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace tavrin
