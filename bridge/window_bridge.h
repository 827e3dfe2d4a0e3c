// The window bridge: the window as the commands see it (the activity log, the
// pause, the states of the auto-reply and the broadcast buttons).
//
// Free of the toolkit, so that the reply rules and the broadcasts stay plain
// C++. The window plugs its side in at start-up (app/window_bridge.h), tests
// plug in their own. Every call here may be made from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tavrin {

// Appends `text` to the log area; callers bring their own leading separator.
// Writes reach the log area on the GUI thread in the order they were made.
void append_log(const std::string& text);

// Replaces the whole text of the log area with `text`, in order with the
// appends around it.
void replace_log(const std::string& text);

// Waits half a second. On the GUI thread the window keeps repainting
// meanwhile but takes no input; on any other thread it is a plain sleep
// that exit cuts short.
void pause_half_second();

// The plain sleep of every thread but the GUI thread: `pause`, or less once
// the pauses are cut short.
void plain_pause(std::chrono::milliseconds pause);

// For exit: every plain pause under way ends at once, and later ones don't
// wait, until they are let run again (false).
void cut_pauses_short(bool cut = true);

// Enables or disables "自动回复", so that a second dispatch loop can't start.
void enable_auto_reply_button(bool enabled);

// Enables or disables both "遍发好友" and "遍发群", so that no second
// broadcast starts while one runs.
void enable_broadcast_buttons(bool enabled);

struct LogWrite {
    bool replace = false;  // replace the whole log instead of appending
    std::string text;
};

// The window's side of the bridge: what it does with each call above.
struct WindowBridge {
    // Receives every log write, one at a time, in the order made.
    std::function<void(const LogWrite&)> write_log;
    // Replaces the plain sleep of pause_half_second.
    std::function<void()> pause;
    std::function<void(bool)> enable_auto_reply;
    std::function<void(bool)> enable_broadcasts{};
};

// Plugs a window in; unset members fall back to: writes dropped, a plain
// sleep, nothing, nothing. Installing an empty WindowBridge removes the window.
void install_window_bridge(WindowBridge window);

}  // namespace tavrin
