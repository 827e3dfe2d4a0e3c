#include "app/log_display_form.h"

#include <algorithm>

namespace tavrin {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr const char* kShownNul = "\xE2\x90\x80";     // U+2400 "␀"
constexpr const char* kEllipsis = "\xE2\x80\xA6";     // U+2026 "…"

bool continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at `i`, or 0 when the byte there
// does not start one: overlong forms, surrogates and code points past
// U+10FFFF are not valid.
std::size_t sequence_length(const std::string& text, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    const std::size_t left = text.size() - i;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && continuation(at(i + 1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(at(i + 1)) || !continuation(at(i + 2)))
            return 0;
        if ((lead == 0xE0 && at(i + 1) < 0xA0) || (lead == 0xED && at(i + 1) > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(at(i + 1)) || !continuation(at(i + 2)) || !continuation(at(i + 3)))
            return 0;
        if ((lead == 0xF0 && at(i + 1) < 0x90) || (lead == 0xF4 && at(i + 1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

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
        const std::size_t length = line_end ? 1 : sequence_length(text, i);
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
        ++total;
        if (!line_end)
            ++line_length;
        i = next;
    }
    return shown;
}

}  // namespace tavrin
