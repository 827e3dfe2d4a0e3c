/*
 * Checks one UTF-8 sequence at a time. It looks at the range of the lead byte, at how many
 * continuation bytes are left in the text, and, for the leads where the standard narrows it, at
 * the range of the second byte.
 */
#include "chat/utf8_sequences.h"

namespace tavrin {
namespace {

bool continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

}  // namespace

std::size_t utf8_sequence_length(const std::string& text, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    // i must be below text.size(). left counts the bytes from i to the end, so a sequence cut off
    // by the end of the text yields 0.
    const std::size_t left = text.size() - i;
    if (lead < 0x80)
        return 1;
    // Leads C0 and C1 could only start overlong two-byte forms, so the valid range starts at C2.
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && continuation(at(i + 1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(at(i + 1)) || !continuation(at(i + 2)))
            return 0;
        // After E0 the second byte must be at least A0, which rules out overlong forms. After ED
        // it must be at most 9F, which rules out the surrogates: ED A0 80 would be U+D800.
        if ((lead == 0xE0 && at(i + 1) < 0xA0) || (lead == 0xED && at(i + 1) > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(at(i + 1)) || !continuation(at(i + 2)) || !continuation(at(i + 3)))
            return 0;
        // After F0 the second byte must be at least 90, which rules out overlong forms. After F4
        // it must be at most 8F, which keeps code points at or below U+10FFFF. Leads F5 and above
        // fall through to 0.
        if ((lead == 0xF0 && at(i + 1) < 0x90) || (lead == 0xF4 && at(i + 1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

}  // namespace tavrin
