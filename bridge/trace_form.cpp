/*
 * Makes text safe to print. Well-formed UTF-8 passes through, while stray bytes and control
 * characters become visible escapes. sequence_length checks one sequence at a time, and trace_form
 * picks the escape from the first byte.
 */
#include "bridge/trace_form.h"

#include <cstdio>

namespace tavrin {
namespace {

bool continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at `i`, or 0 when the byte there
// does not start one.
size_t sequence_length(const std::string& text, size_t i)
{
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    const size_t left = text.size() - i;
    if (lead < 0x80)
        return 1;
    // Lead bytes C0 and C1 are left out: they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && continuation(at(i + 1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(at(i + 1)) || !continuation(at(i + 2)))
            return 0;
        // E0 with a second byte below A0 would be overlong; ED with one above 9F would encode a
        // surrogate.
        if ((lead == 0xE0 && at(i + 1) < 0xA0) || (lead == 0xED && at(i + 1) > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(at(i + 1)) || !continuation(at(i + 2)) || !continuation(at(i + 3)))
            return 0;
        // F0 with a second byte below 90 would be overlong; F4 with one above 8F would go past
        // U+10FFFF. Lead bytes above F4 fall through to 0.
        if ((lead == 0xF0 && at(i + 1) < 0x90) || (lead == 0xF4 && at(i + 1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

void escape(std::string& out, const char* form, unsigned value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, form, value);
    out += buffer;
}

}  // namespace

std::string trace_form(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        const size_t length = sequence_length(text, i);
        if (length == 0) {
            // A stray byte such as a lone 0xFF becomes \xff, and the scan goes on at the next
            // byte.
            escape(out, "\\x%02x", byte);
            i += 1;
        } else if (byte < 0x20 || byte == 0x7F) {
            escape(out, "\\u%04x", byte);
            i += 1;
        } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escape(out, "\\u%04x", static_cast<unsigned char>(text[i + 1]));  // U+0080 … U+009F
            i += 2;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace tavrin
