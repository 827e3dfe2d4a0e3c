// What the program makes of the client's notices: the person at the window
// learns why nothing moves, standard error keeps a line of it.
#pragma once

#include <atomic>
#include <chrono>

#include "bridge/reply_failures.h"
#include "chat/chat_client.h"

namespace tavrin {

// Installed on the client at start-up. A pause for the sending limit writes
// "\n 发送太频繁，{n} 秒后重试" to the log, n being the pause in whole
// seconds (rounded up, so it never says 0); messages lost on their way in
// "\n 有消息未能接收：{reason}"; a login that cannot be kept, once a run,
// "\n 无法保存登录状态：{reason}"; a reply that failed (exit aside)
// "\n 回复失败：{chat}（{code}）", its repeats counted (reply_failures.h);
// a broadcast that lets the replies go first "\n 先发送回复，遍发随后继续",
// sends spaced for the limit "\n 发送太频繁，每 {n} 秒发送一条".
class LogNotices : public ClientNotices {
public:
    // `reply_window`: how long repeats of a reply's failure are counted
    // into one line.
    explicit LogNotices(std::chrono::milliseconds reply_window = std::chrono::minutes(1));

    void send_paused(const std::string& operation, std::chrono::milliseconds pause) override;
    void send_waiting(SendWait why, std::chrono::milliseconds spacing) override;
    void messages_lost(ReceiveLoss why) override;
    void login_not_kept(FileProblem why) override;
    void reply_failed(const std::string& chat, const std::exception& failure) override;

private:
    std::atomic<bool> told_login_not_kept_{false};
    ReplyFailureLog reply_failures_;
};

}  // namespace tavrin
