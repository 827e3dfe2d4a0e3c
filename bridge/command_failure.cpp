/*
 * Turns a failure into a few words for the log. A ChatError's cause, code and operation choose the
 * wording, and any other exception gets one fixed phrase. report_command_failure writes the
 * exception's own text, passed through trace_form, to standard error and the chosen words to the
 * log. It leaves the log out when the failure only says that the program is exiting.
 */
#include "bridge/command_failure.h"

#include <iostream>
#include <mutex>

#include "chat/trace_form.h"
#include "bridge/window_bridge.h"

namespace tavrin {
namespace {

std::string with_code(const std::string& words, long code)
{
    // The code goes in full-width parentheses: code 42 appends （42）.
    return words + "（" + std::to_string(code) + "）";
}

}  // namespace

std::string session_end_reason(long code)
{
    switch (code) {
    case 1100: return "已在手机上退出登录";
    case 1101: return "已在别处登录";
    case 1102: return "登录已失效";
    default: return with_code("会话已结束", code);
    }
}

std::string failure_reason(const std::exception& failure)
{
    const auto* chat = dynamic_cast<const ChatError*>(&failure);
    // Anything other than a ChatError has no cause or code to show.
    if (!chat)
        return "程序出错";
    switch (chat->cause()) {
    case FailureCause::Unreachable: return "无法连接服务";
    case FailureCause::Cancelled: return "登录已取消";
    case FailureCause::SessionEnded:
        // A session ended right after a fresh login gets its own words, whatever the code, ahead
        // of session_end_reason's names.
        if (chat->right_after_login())
            return with_code("登录后随即被服务退出", chat->code()) + "，请勿频繁重试";
        return session_end_reason(chat->code());
    case FailureCause::Stopping: return "程序正在退出";
    case FailureCause::Malformed: return "服务的回答无法读取";
    case FailureCause::Refused:
        // This code gets its own words only outside login; a login refusal with the same code goes
        // on to the checks below.
        if (chat->code() == 1205 && chat->operation() != "login")
            return with_code("发送太频繁，等待后服务仍不接受", chat->code());
        // The service's own words: shown as the trace shows a text, so that
        // they cannot drive a terminal or hide in the log.
        if (chat->operation() == "login" && !chat->detail().empty())
            return with_code(trace_form(chat->detail()), chat->code());
        // The fallback for a refusal: a login whose detail is empty, or any other operation.
        return with_code(chat->operation() == "login" ? "服务拒绝登录" : "服务拒绝了请求", chat->code());
    case FailureCause::Other: break;
    }
    // Reached by Other and by any cause value the switch does not list: the generic words with the
    // code.
    return with_code("出错了", chat->code());
}

std::string file_problem_words(FileProblem problem)
{
    switch (problem) {
    case FileProblem::ReadOnly: return "文件夹只读";
    case FileProblem::Full: return "磁盘已满";
    case FileProblem::NotOurs: return "文件属于其他用户";
    case FileProblem::Other: break;
    }
    return "无法写入文件";
}

bool is_exit(const std::exception& failure)
{
    const auto* chat = dynamic_cast<const ChatError*>(&failure);
    return chat && chat->cause() == FailureCause::Stopping;
}

void report_command_failure(const std::string& label, const std::exception& failure)
{
    // Delegates with failure_reason's words, so both overloads write to standard error and the log
    // in the same way.
    report_command_failure(label, failure_reason(failure), failure);
}

void report_command_failure(const std::string& label, const std::string& reason, const std::exception& failure)
{
    {
        // Both worker threads and the GUI thread report: whole lines only.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::cerr << "tavrin: command failed: " << trace_form(failure.what()) << std::endl;
    }
    if (!is_exit(failure))
        append_log("\n " + label + "失败：" + reason);
}

}  // namespace tavrin
