/*
 * Walks the text one line break or UTF-8 sequence at a time, showing each as one character; counts
 * of characters overall and on the current line decide where an ellipsis cuts a line short or ends
 * the text.
 */
#include "app/log_display_form.h"

#include <algorithm>

#include "chat/utf8_sequences.h"

namespace tavrin {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr const char* kShownNul = "\xE2\x90\x80";     // U+2400 "␀"
constexpr const char* kEllipsis = "\xE2\x80\xA6";     // U+2026 "…"

}  // namespace

std::string log_display_form(const std::string& text)
{
    std::string shown;
    shown.reserve(std::min(text.size(), 4 * kMostLogCharacters + 3));
    std::size_t total = 0;        // characters shown
    std::size_t line_length = 0;  // characters shown of the current line
    bool cut = false;             // the rest of the current line is left out
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const bool line_end = c == '\n' || c == '\r';
        const std::size_t length = line_end ? 1 : utf8_sequence_length(text, i);
        // An invalid byte advances by one alone, so each such byte gets its own replacement.
        const std::size_t next = i + (length == 0 ? 1 : length);
        if (line_end) {
            line_length = 0;
            cut = false;
        }
        if (cut) {
            i = next;
            continue;
        }
        if (total == kMostLogCharacters) {
            shown += kEllipsis;
            break;
        }
        // A line break never triggers this: the 2001st character of a line turns into the
        // ellipsis.
        if (!line_end && line_length == kLongestLogLine) {
            shown += kEllipsis;
            cut = true;
            i = next;
            continue;
        }
        if (c == '\0')
            shown += kShownNul;
        else if (length == 0)
            shown += kReplacement;
        else
            shown.append(text, i, length);
        // Line breaks count toward the total, and "\r\n" counts as two.
        ++total;
        if (!line_end)
            ++line_length;
        i = next;
    }
    return shown;
}

}  // namespace tavrin
