#include "bridge/window_bridge.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin {
namespace {

// The bridge's statics are never destroyed: what writes to the log at exit
// (the count of failed replies, a worker left behind) may come after any of
// them would have gone.
std::mutex& bridge_mutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

WindowBridge& installed()
{
    static WindowBridge* window = new WindowBridge;
    return *window;
}

// Handing the write over under the lock is what fixes the order across
// threads: the window sees writes in exactly the order they were made.
void deliver(LogWrite write)
{
    std::lock_guard lock(bridge_mutex());
    if (installed().write_log)
        installed().write_log(write);
}

struct Pauses {
    std::mutex mutex;
    std::condition_variable cut_cv;
    bool cut = false;
};

Pauses& pauses()
{
    static Pauses* p = new Pauses;
    return *p;
}

std::function<void(bool)> member_of(std::function<void(bool)> WindowBridge::*member)
{
    std::lock_guard lock(bridge_mutex());
    return installed().*member;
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
        std::lock_guard lock(bridge_mutex());
        pause = installed().pause;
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
    if (auto enable = member_of(&WindowBridge::enable_auto_reply))
        enable(enabled);
}

void enable_broadcast_buttons(bool enabled)
{
    if (auto enable = member_of(&WindowBridge::enable_broadcasts))
        enable(enabled);
}

void install_window_bridge(WindowBridge window)
{
    std::lock_guard lock(bridge_mutex());
    installed() = std::move(window);
}

}  // namespace tavrin
