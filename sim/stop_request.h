// How tavrin-sim is told to stop: SIGINT or SIGTERM on Linux; Ctrl+C,
// Ctrl+Break, the console closing or the session ending on Windows
// (stop_request_posix.cpp, stop_request_windows.cpp).
#pragma once

namespace tavrin::sim {

// Takes the stop requests over from the system's default, which would end
// the process at once. Call it before any thread starts.
void hold_stop_requests();

// Returns once a stop has been asked for (at once if one came since
// hold_stop_requests).
void wait_for_stop_request();

}  // namespace tavrin::sim
