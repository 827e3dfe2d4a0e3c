// The window's side of the window bridge (bridge/window_bridge.h): where log
// writes, pauses and the buttons' states meet the toolkit.
#pragma once

namespace tavrin {

// Plugs the window into the bridge: the log writes reach `content`, the
// buttons' states `but1` … `but3`. Call on the GUI thread once the
// window exists.
void attach_window_bridge();

// Cuts the bridge loose before the window goes away: later writes from
// other threads are dropped instead of reaching a destroyed control.
void detach_window_bridge();

}  // namespace tavrin
