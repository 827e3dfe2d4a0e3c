/*
 * Counts repeated reply failures by code, so that the log gets one line for the first failure and
 * one summing line when its window ends. failed() writes the first lines and raises the counts
 * under mutex_, and it starts a teller thread when a count begins. The teller sleeps until the
 * earliest counted window ends, then writes that count. The destructor sets closing_, writes every
 * count not told yet and joins the teller; every log write here happens with mutex_ held.
 */
#include "bridge/reply_failures.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "chat/trace_form.h"
#include "bridge/window_bridge.h"
#include "chat/chat_error.h"

namespace tavrin {

namespace {

std::string reply_failed_line(const std::string& words, long code)
{
    return "\n 回复失败：" + words + "（" + std::to_string(code) + "）";
}

}  // namespace

long shown_code(const std::exception& failure)
{
    const auto* chat = dynamic_cast<const ChatError*>(&failure);
    // Only refusals carry a code to show; every other failure, ChatError or not, falls under 0.
    return chat && chat->cause() == FailureCause::Refused ? chat->code() : 0;
}

ReplyFailureLog::ReplyFailureLog(std::chrono::milliseconds window) : window_(window) {}

ReplyFailureLog::~ReplyFailureLog()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        tell_ended(Clock::now(), true);
    }
    changed_.notify_all();
    if (teller_.joinable())
        teller_.join();
}

void ReplyFailureLog::failed(const std::string& chat, long code)
{
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        // Ended windows are dropped first, so a failure after its window has run out starts a new
        // window and gets a first line, not a count.
        tell_ended(now, false);
        auto it = windows_.find(code);
        if (it == windows_.end()) {
            // With a one-minute window, failures of code 7 at 0 s, 10 s and 20 s give a line at 0
            // s and repeats of 2, told as 又有 2 条 once 60 s have passed.
            windows_[code] = Window{now + window_, 0};
            // The chat's name is the service's text.
            append_log(reply_failed_line(trace_form(chat), code));
            return;
        }
        ++it->second.repeats;
        // One teller serves every code, and none is started once the destructor has begun.
        if (teller_running_ || closing_)
            return;
        // A teller that has ended may still be joinable: it is moved out here and joined after the
        // lock is released.
        finished = std::move(teller_);
        try {
            teller_ = std::thread([this] { tell_when_due(); });
            teller_running_ = true;
        } catch (const std::system_error&) {
            // No thread to spare: the count is told later, with the next
            // failure after its minute, or when the log ends.
            if (!told_no_teller_) {
                told_no_teller_ = true;
                std::cerr << "tavrin: no thread to count failed replies with; their count is told late" << std::endl;
            }
        }
    }
    // The teller before has ended, or is about to.
    if (finished.joinable())
        finished.join();
}

void ReplyFailureLog::tell_ended(Clock::time_point now, bool all)
{
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (!all && it->second.ends > now) {
            ++it;
            continue;
        }
        // A window without repeats goes quietly: its one failure was already told by its first
        // line.
        if (it->second.repeats > 0)
            append_log(reply_failed_line("又有 " + std::to_string(it->second.repeats) + " 条", it->first));
        it = windows_.erase(it);
    }
}

void ReplyFailureLog::tell_when_due()
{
    std::unique_lock lock(mutex_);
    while (!closing_) {
        auto counting = std::find_if(windows_.begin(), windows_.end(), [](const auto& w) { return w.second.repeats > 0; });
        if (counting == windows_.end())
            break;
        // Each window lasts window_, so a window created later ends later. A new failure therefore
        // never calls for an earlier wake-up, and failed() needs no notify.
        Clock::time_point due = counting->second.ends;
        for (const auto& [code, window] : windows_)
            if (window.repeats > 0)
                due = std::min(due, window.ends);
        // The predicate checks the time again, so a spurious wake-up goes back to waiting;
        // closing_ ends the wait through the destructor's notify_all.
        changed_.wait_until(lock, due, [&] { return closing_ || Clock::now() >= due; });
        tell_ended(Clock::now(), false);
    }
    // Cleared under the lock, so the next failure that finds it false moves this thread out and
    // joins it before starting another.
    teller_running_ = false;
}

}  // namespace tavrin
