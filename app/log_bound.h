// How much the log keeps: the newest text, up to about a megabyte, so that
// a bot left running for days, or a broadcast of a long text to thousands,
// neither fills the memory nor holds the window behind its layout.
#pragma once

#include <cstddef>
#include <deque>

#include "bridge/window_bridge.h"

class wxTextCtrl;

namespace tavrin {

// The most the log holds: characters, and lines, which cost the toolkit
// some 170 bytes each whatever their length (ten thousand lines of a few
// words take 1.7 MB).
inline constexpr long kLogBoundCharacters = 1'000'000;
inline constexpr long kLogBoundLines = 10'000;

// What is left once it has been cut back: a quarter under the bound, so
// that the cut, a few milliseconds, comes once in many writes.
inline constexpr long kLogCutCharacters = kLogBoundCharacters / 4 * 3;
inline constexpr long kLogCutLines = kLogBoundLines / 4 * 3;

// Once `log` holds more than the bound, drops its oldest lines until it
// holds no more than the cut (a single line too long for that loses its
// beginning). Its newest text and its order stay as they were.
void keep_log_within_bound(wxTextCtrl& log);

// Of writes (in their shown form) waiting to reach the log in this order,
// the first that still shows once all are applied and the log is kept
// within its bound: the writes before the last replacement are overwritten
// by it, and of appends that hold more than the bound the oldest would be
// dropped at once. Handing those to the toolkit would only make it lay them
// out first: after a flood of writes, seconds of it. With `clear` set, what
// the log holds would be dropped as well.
struct WritesThatShow {
    std::size_t first = 0;
    bool clear = false;
};
WritesThatShow writes_that_show(const std::deque<LogWrite>& writes);

}  // namespace tavrin
