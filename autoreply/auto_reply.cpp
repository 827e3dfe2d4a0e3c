#include "autoreply/auto_reply.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/command_failure.h"
#include "chat/trace_form.h"
#include "bridge/window_bridge.h"
#include "autoreply/reply_rules.h"

namespace tavrin {
namespace {

enum class Phase {
    Idle,         // no command thread, or it has been joined
    LoggingIn,    // the command thread pauses, logs and logs in
    Dispatching,  // the command thread is inside dispatch_loop
    Ended,        // the login failed or dispatch_loop returned; the thread is not joined yet
};

struct Service {
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::Idle;
    std::thread thread;
    std::atomic<bool> exiting{false};
};

// Never destroyed: a still-running dispatch thread at exit must not meet a
// std::thread destructor (that would terminate the process instead of
// letting it end).
Service& service()
{
    static Service* s = new Service;
    return *s;
}

// The person at the window must learn that the bot no longer answers: a
// silent stop is found out from friends hours later.
void say_stopped(const std::string& reason)
{
    if (!service().exiting)
        append_log("\n 自动回复已停止：" + reason);
}

// The command is over: the button is ready for the next click.
void command_ended()
{
    Service& s = service();
    {
        std::lock_guard lock(s.mutex);
        s.phase = Phase::Ended;
    }
    s.changed.notify_all();
    enable_auto_reply_button(true);
}

void run_dispatch_loop()
{
    // The handlers' failures are caught inside the loop; what reaches here
    // ends the loop itself, and must not take the process down with it.
    try {
        chat_client().dispatch_loop();
        say_stopped("消息接收已结束");
    } catch (const std::exception& e) {
        std::cerr << "auto-reply ended: " << trace_form(e.what()) << std::endl;
        if (!is_exit(e))
            say_stopped(failure_reason(e));
    } catch (...) {
        std::cerr << "auto-reply ended: unknown failure" << std::endl;
        say_stopped(failure_reason(std::runtime_error("unknown failure")));
    }
    command_ended();
}

// The whole command, on its own thread: a login may wait for a scan and load
// thousands of contacts, and none of that may hold the window.
void run_command()
{
    Service& s = service();
    try {
        pause_half_second();
        append_log("\n 准备登录");
        chat_client().login(true);
        append_log("\n 登录成功并自动回复");
    } catch (const std::exception& e) {
        if (!s.exiting)
            report_command_failure("自动回复", e);
        command_ended();
        return;
    } catch (...) {
        if (!s.exiting)
            report_command_failure("自动回复", std::runtime_error("unknown failure"));
        command_ended();
        return;
    }
    {
        std::lock_guard lock(s.mutex);
        s.phase = Phase::Dispatching;
    }
    s.changed.notify_all();
    run_dispatch_loop();
}

}  // namespace

void register_auto_reply()
{
    const std::vector<MessageKind> kinds(kAutoReplyKinds.begin(), kAutoReplyKinds.end());
    ChatClient& client = chat_client();
    client.register_handler(kinds, true, reply_msg);
    client.register_handler(kinds, std::nullopt, simple_reply);
}

void Buta1(wxCommandEvent& /*event*/)
{
    Service& s = service();
    std::thread finished;
    {
        std::lock_guard lock(s.mutex);
        if (s.phase == Phase::LoggingIn || s.phase == Phase::Dispatching)
            return;
        finished = std::move(s.thread);
        s.phase = Phase::LoggingIn;
        s.exiting = false;
    }
    // The earlier command has ended; at most its last step, re-enabling the
    // button, is still under way.
    if (finished.joinable())
        finished.join();

    enable_auto_reply_button(false);
    std::lock_guard lock(s.mutex);
    try {
        s.thread = std::thread(run_command);
    } catch (const std::system_error& e) {
        // Out of threads for now: the button stays usable for another try.
        s.phase = Phase::Idle;
        enable_auto_reply_button(true);
        report_command_failure("自动回复", kNoThreadWords, e);
    }
}

bool stop_auto_reply(std::chrono::milliseconds grace)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + grace;
    Service& s = service();
    ChatClient& client = chat_client();

    s.exiting = true;
    client.stop();
    std::unique_lock lock(s.mutex);
    auto running = [&] { return s.phase == Phase::LoggingIn || s.phase == Phase::Dispatching; };
    while (running()) {
        // The stop is repeated now and then: one made just before the thread
        // entered dispatch_loop may not have been seen by it.
        auto wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
        if (s.changed.wait_until(lock, wake, [&] { return !running(); }))
            break;
        if (Clock::now() >= deadline)
            return false;
        lock.unlock();
        client.stop();
        lock.lock();
    }
    std::thread ended = std::move(s.thread);
    if (s.phase == Phase::Ended)
        s.phase = Phase::Idle;
    lock.unlock();
    if (ended.joinable())
        ended.join();
    return true;
}

}  // namespace tavrin
