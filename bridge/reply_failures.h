// How the log tells of replies that failed, without being flooded by them:
// the first of a cause (the code the line shows) is told at once,
//   "\n 回复失败：{chat}（{code}）",
// and the repeats of that cause within the minute after it are counted into
// one line once that minute is over,
//   "\n 回复失败：又有 {n} 条（{code}）".
// A failure of the cause after that minute starts a new one. Where no thread
// can be started to tell a count when its minute is over, the program goes
// on and the count is told with the next failure after that, or when the log
// ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tavrin {

class ReplyFailureLog {
public:
    explicit ReplyFailureLog(std::chrono::milliseconds window = std::chrono::minutes(1));
    // The counts not told yet are told now.
    ~ReplyFailureLog();
    ReplyFailureLog(const ReplyFailureLog&) = delete;
    ReplyFailureLog& operator=(const ReplyFailureLog&) = delete;

    void failed(const std::string& chat, long code);

private:
    using Clock = std::chrono::steady_clock;
    struct Window {
        Clock::time_point ends;
        long repeats = 0;
    };
    // Writes the counts of the windows that have ended, and forgets them;
    // all of them with `all`. Called with mutex_ held.
    void tell_ended(Clock::time_point now, bool all);
    // The thread that tells each count when its minute is over; it runs
    // while a count waits.
    void tell_when_due();

    const std::chrono::milliseconds window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<long, Window> windows_;  // by code
    bool teller_running_ = false;
    bool told_no_teller_ = false;
    bool closing_ = false;
    std::thread teller_;
};

// The code a reply's failure shows: the service's Ret of a refusal, else 0,
// as the broadcast's "发送失败" line shows it.
long shown_code(const std::exception& failure);

}  // namespace tavrin
