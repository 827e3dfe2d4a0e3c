// What the log shows of a text: the form the toolkit can lay out.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin {

// The longest line the log shows whole, in characters. The toolkit's layout
// of a line it cannot break grows with the square of the line's length: two
// thousand letters take a few milliseconds, four thousand a second, and a
// word of a hundred thousand would hold the window (and 退出) for minutes.
inline constexpr std::size_t kLongestLogLine = 2000;

// The most characters that one write shows, line breaks included. Laying
// out a megabyte of ordinary lines still takes the toolkit tens of seconds,
// and the first write after it (退出's own line among them) waits for all
// of that; sixty-four thousand characters take a fraction of a second.
inline constexpr std::size_t kMostLogCharacters = 65536;

// What the log shows of `text`: always valid UTF-8, each byte that is not
// part of a valid sequence shown as U+FFFD (the toolkit takes no invalid
// text and would blank the log); NUL, which the toolkit refuses as well,
// shown as U+2400 "␀"; every line longer than kLongestLogLine characters cut
// after that many, followed by "…"; and when the text shows more than
// kMostLogCharacters characters, only those, followed by "…". Only the log
// shows this form: what is sent and what goes to standard output stay the
// text itself.
std::string log_display_form(const std::string& text);

}  // namespace tavrin
