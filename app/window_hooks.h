// The window's side of the bridge: where log writes, pauses and the
// auto-reply button's state meet the toolkit.
#pragma once

namespace tavrin {

// Wires the bridge to `content` and `but1`. Call on the GUI thread once the
// window exists.
void attach_window_hooks();

// Cuts the bridge loose before the window goes away: later writes from
// other threads are dropped instead of reaching a destroyed control.
void detach_window_hooks();

}  // namespace tavrin
