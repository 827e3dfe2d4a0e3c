#include "broadcast/broadcast.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/command_failure.h"
#include "chat/trace_form.h"
#include "bridge/window_bridge.h"
#include "broadcast/broadcast_record.h"
#include "broadcast/message_file.h"
#include "chat/chat_client.h"

namespace tavrin {
namespace {

struct Runner {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    std::thread thread;
    std::atomic<bool> exiting{false};
};

// Never destroyed: a broadcast thread still running at exit must not meet a
// std::thread destructor, which would take the process down instead of
// letting it end.
Runner& runner()
{
    static Runner* r = new Runner;
    return *r;
}

bool exiting() { return runner().exiting; }

const char* label_of(BroadcastAudience audience)
{
    return audience == BroadcastAudience::Friends ? "遍发好友" : "遍发群";
}

// Every line is flushed so that the trace can be followed while it runs.
void trace(const std::string& text)
{
    std::cout << text << std::flush;
}

// What no later recipient would fare better with: the session is gone, or
// the service kept refusing to take more for longer than the client waits.
bool ends_the_broadcast(const ChatError& e)
{
    return e.cause() == FailureCause::SessionEnded
           || (e.cause() == FailureCause::Refused && e.code() == 1205);
}

void summary(const std::string& label, size_t sent, size_t total, size_t failed)
{
    std::string line = "\n " + label + "结束：已发送 " + std::to_string(sent) + "/" + std::to_string(total);
    if (failed > 0)
        line += "，" + std::to_string(failed) + " 个失败";
    append_log(line);
}

void run_broadcast(BroadcastAudience audience)
{
    const std::string label = label_of(audience);
    // The failures before the list end here; those after it were told by
    // the broadcast itself.
    try {
        broadcast(audience);
    } catch (const MessageFileError& e) {
        if (!exiting())
            report_command_failure(label, "无法读取消息文件", e);
    } catch (const std::exception& e) {
        if (!exiting())
            report_command_failure(label, e);
    } catch (...) {
        if (!exiting())
            report_command_failure(label, std::runtime_error("unknown failure"));
    }
    Runner& r = runner();
    {
        std::lock_guard lock(r.mutex);
        r.running = false;
    }
    r.changed.notify_all();
    if (!exiting())
        enable_broadcast_buttons(true);
}

}  // namespace

void broadcast(BroadcastAudience audience)
{
    const bool friends = audience == BroadcastAudience::Friends;
    const std::string label = label_of(audience);
    append_log("\n " + label);

    // fsxx: the broadcast text, read afresh for every broadcast.
    const std::string fsxx = read_message_file();
    ChatClient& client = chat_client();
    client.login(true);
    const std::vector<Contact> recipients = friends ? client.friend_list(true) : client.group_chat_list();

    // The first entry is the account's own record: it never gets the message.
    const size_t total = recipients.empty() ? 0 : recipients.size() - 1;

    // Who has this text already, from a broadcast that did not reach everyone.
    const std::string digest = text_digest(fsxx);
    BroadcastRecord record;
    std::vector<bool> reached(recipients.size(), false);
    size_t done = 0;
    if (std::optional<BroadcastProgress> progress = record.unfinished(audience, digest)) {
        reached = recipients_reached(audience, std::move(*progress), recipients);
        done = static_cast<size_t>(std::count(reached.begin(), reached.end(), true));
        append_log("\n 继续未完成的" + label + "：已发送 " + std::to_string(done) + "/" + std::to_string(total));
    }

    trace(std::to_string(total) + "\n");
    // ii: the running number of the recipient, as the trace and the log count.
    size_t ii = done;
    trace("\n\n");
    size_t sent = done;
    size_t failed = 0;
    // Sending matters more than remembering it: a record that cannot be
    // written is told once, and the broadcast goes on.
    std::atomic<bool> record_failed{false};
    auto record_failure = [&](const std::exception& e) {
        if (record_failed.exchange(true))
            return;
        std::cerr << "tavrin: " << trace_form(e.what()) << std::endl;
        const auto* file = dynamic_cast<const PrivateFileError*>(&e);
        append_log("\n 无法保存遍发进度：" + file_problem_words(file ? file->problem() : FileProblem::Other));
    };
    // The record is written (and synced to disk) while the pause runs, so the
    // pace stays half a second a send; the next send, and every way out of
    // the loop, waits for it.
    std::future<void> writing;
    for (size_t i = 1; i < recipients.size(); ++i) {
        if (reached[i])
            continue;
        if (exiting())
            return;
        const Contact& entry = recipients[i];
        const std::string number = std::to_string(ii);
        trace(number + ":发送给:" + trace_form(entry.RemarkName) + "\n");
        append_log("\n\n" + number + ":发送给:" + entry.RemarkName + " 信息: " + fsxx);
        trace(trace_form(entry.NickName) + ":" + trace_form(entry.UserName) + "\n");
        append_log("\n" + entry.NickName + ":" + entry.UserName);
        try {
            client.send_text(entry.RemarkName + "【" + entry.NickName + "】:你好！ " + fsxx, entry.UserName);
            ++sent;
            auto remember = [&, key = recipient_key(audience, entry), user_name = entry.UserName] {
                try {
                    record.reached(audience, digest, key, user_name);
                } catch (const std::exception& e) {
                    record_failure(e);
                }
            };
            try {
                writing = std::async(std::launch::async, remember);
            } catch (const std::system_error&) {
                remember();  // no thread to spare: written before the pause instead
            }
        } catch (const ChatError& e) {
            if (exiting() || is_exit(e))
                return;
            if (ends_the_broadcast(e)) {
                report_command_failure(label, e);
                summary(label, sent, total, failed);
                return;
            }
            // This recipient only: the next may well be reached.
            ++failed;
            const std::string& name = entry.RemarkName.empty() ? entry.NickName : entry.RemarkName;
            const long code = e.cause() == FailureCause::Refused ? e.code() : 0;
            std::cerr << "tavrin: sending to recipient " << number << " failed: " << trace_form(e.what()) << std::endl;
            append_log("\n 发送失败：" + trace_form(name) + "（" + std::to_string(code) + "）");
        }
        pause_half_second();
        if (writing.valid())
            writing.get();
        if (exiting())
            return;
        trace("\n\n");
        ++ii;
    }
    if (sent == total) {
        try {
            record.finished(audience);
        } catch (const std::exception& e) {
            record_failure(e);
        }
    }
    summary(label, sent, total, failed);
}

bool start_broadcast(BroadcastAudience audience)
{
    Runner& r = runner();
    std::thread finished;
    {
        std::lock_guard lock(r.mutex);
        if (r.running)
            return false;
        finished = std::move(r.thread);
        r.running = true;
        r.exiting = false;
    }
    // The earlier broadcast has ended; at most its last step, re-enabling
    // the buttons, is still under way.
    if (finished.joinable())
        finished.join();
    cut_pauses_short(false);
    enable_broadcast_buttons(false);
    std::lock_guard lock(r.mutex);
    try {
        r.thread = std::thread(run_broadcast, audience);
    } catch (const std::system_error& e) {
        // Out of threads for now: the buttons stay usable for another try.
        r.running = false;
        enable_broadcast_buttons(true);
        report_command_failure(label_of(audience), kNoThreadWords, e);
        return false;
    }
    return true;
}

bool stop_broadcast(std::chrono::milliseconds grace)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    Runner& r = runner();
    r.exiting = true;
    cut_pauses_short();
    try {
        chat_client().stop();
    } catch (const ChatError&) {
        // No client installed: nothing of it to stop.
    }
    std::unique_lock lock(r.mutex);
    if (!r.changed.wait_until(lock, deadline, [&] { return !r.running; }))
        return false;
    std::thread ended = std::move(r.thread);
    lock.unlock();
    if (ended.joinable())
        ended.join();
    // Nothing is left to stop; the pauses stay cut short for exit.
    r.exiting = false;
    return true;
}

void Buta2(wxCommandEvent&)
{
    start_broadcast(BroadcastAudience::Friends);
}

void Buta3(wxCommandEvent&)
{
    start_broadcast(BroadcastAudience::GroupChats);
}

}  // namespace tavrin
