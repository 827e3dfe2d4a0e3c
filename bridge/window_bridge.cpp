#include "bridge/window_bridge.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin {
namespace {

std::mutex& hooks_mutex()
{
    static std::mutex m;
    return m;
}

WindowHooks& hooks()
{
    static WindowHooks h;
    return h;
}

// Handing the write over under the lock is what fixes the order across
// threads: the window sees writes in exactly the order they were made.
void deliver(LogWrite write)
{
    std::lock_guard lock(hooks_mutex());
    if (hooks().write_log)
        hooks().write_log(write);
}

struct Pauses {
    std::mutex mutex;
    std::condition_variable cut_cv;
    bool cut = false;
};

Pauses& pauses()
{
    static Pauses p;
    return p;
}

std::function<void(bool)> hook_of(std::function<void(bool)> WindowHooks::*member)
{
    std::lock_guard lock(hooks_mutex());
    return hooks().*member;
}

}  // namespace

void append_log(const std::string& text)
{
    deliver({false, text});
}

void replace_log(const std::string& text)
{
    deliver({true, text});
}

void pause_half_second()
{
    std::function<void()> pause;
    {
        std::lock_guard lock(hooks_mutex());
        pause = hooks().pause;
    }
    if (pause)
        pause();
    else
        plain_pause(std::chrono::milliseconds(500));
}

void plain_pause(std::chrono::milliseconds pause)
{
    Pauses& p = pauses();
    std::unique_lock lock(p.mutex);
    p.cut_cv.wait_for(lock, pause, [&] { return p.cut; });
}

void cut_pauses_short(bool cut)
{
    Pauses& p = pauses();
    {
        std::lock_guard lock(p.mutex);
        p.cut = cut;
    }
    p.cut_cv.notify_all();
}

void enable_auto_reply_button(bool enabled)
{
    if (auto enable = hook_of(&WindowHooks::enable_auto_reply))
        enable(enabled);
}

void enable_broadcast_buttons(bool enabled)
{
    if (auto enable = hook_of(&WindowHooks::enable_broadcasts))
        enable(enabled);
}

void install_window_hooks(WindowHooks h)
{
    std::lock_guard lock(hooks_mutex());
    hooks() = std::move(h);
}

}  // namespace tavrin
