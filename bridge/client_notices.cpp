/*
 * Turns the client's notices into lines for the log and, for the sending pauses, a line on
 * standard error as well. The login notice reaches the log at most once per object, through an
 * atomic flag. Reply failures go to a ReplyFailureLog, which counts repeats of the same code into
 * one line.
 */
#include "bridge/client_notices.h"

#include <iostream>
#include <mutex>

#include "bridge/command_failure.h"
#include "bridge/window_bridge.h"

namespace tavrin {

LogNotices::LogNotices(std::chrono::milliseconds reply_window) : reply_failures_(reply_window) {}

void LogNotices::send_paused(const std::string& operation, std::chrono::milliseconds pause)
{
    // Rounded up to whole seconds: 1001 ms gives 2 and 1 ms gives 1, so a pause never reads as 0.
    const long long seconds = (pause.count() + 999) / 1000;
    append_log("\n 发送太频繁，" + std::to_string(seconds) + " 秒后重试");
    static std::mutex mutex;
    // Each of these functions has its own static mutex, so lines from concurrent calls to it come
    // out whole on standard error.
    std::lock_guard lock(mutex);
    std::cerr << "tavrin: the service refused " << operation << " as too fast; trying again in " << seconds << " s"
              << std::endl;
}

void LogNotices::send_waiting(SendWait why, std::chrono::milliseconds spacing)
{
    // Rounded to the nearest second instead: 1499 ms gives 1 and 1500 ms gives 2.
    const long long seconds = (spacing.count() + 500) / 1000;
    std::string line;
    switch (why) {
    case SendWait::ForReplies:
        append_log("\n 先发送回复，遍发随后继续");
        line = "a broadcast's sends wait while the replies go first";
        break;
    case SendWait::Spaced:
        append_log("\n 发送太频繁，每 " + std::to_string(seconds) + " 秒发送一条");
        line = "the sends are spaced " + std::to_string(seconds) + " s apart for the sending limit";
        break;
    }
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << "tavrin: " << line << std::endl;
}

void LogNotices::messages_lost(ReceiveLoss why)
{
    // Standard error has the client's own line of it.
    const char* reason = "服务的回答无法读取";
    switch (why) {
    case ReceiveLoss::TooLarge: reason = "服务的回答过大"; break;
    case ReceiveLoss::Unreadable: reason = "服务的回答无法读取"; break;
    }
    append_log(std::string("\n 有消息未能接收：") + reason);
}

void LogNotices::login_not_kept(FileProblem why)
{
    // Standard error has the client's own line of it, every time.
    if (!told_login_not_kept_.exchange(true))
        append_log("\n 无法保存登录状态：" + file_problem_words(why));
}

void LogNotices::reply_failed(const std::string& chat, const std::exception& failure)
{
    // Exit is no news to the person who clicked it.
    if (!is_exit(failure))
        reply_failures_.failed(chat, shown_code(failure));
}

}  // namespace tavrin
