#include "bridge/window_bridge.h"

#include <chrono>
#include <mutex>
#include <thread>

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
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void enable_auto_reply_button(bool enabled)
{
    std::function<void(bool)> enable;
    {
        std::lock_guard lock(hooks_mutex());
        enable = hooks().enable_auto_reply;
    }
    if (enable)
        enable(enabled);
}

void install_window_hooks(WindowHooks h)
{
    std::lock_guard lock(hooks_mutex());
    hooks() = std::move(h);
}

}  // namespace tavrin
