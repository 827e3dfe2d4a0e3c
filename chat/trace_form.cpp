/*
 * Makes a text fit to print on a terminal. It walks the text one UTF-8 sequence at a time, escapes
 * control and invalid bytes, and copies every other valid sequence unchanged.
 */
#include "chat/trace_form.h"

#include <cstdio>

#include "chat/utf8_sequences.h"

namespace tavrin {
namespace {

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
        const size_t length = utf8_sequence_length(text, i);
        // A length of 0 means the byte at i starts no valid sequence, so only that one byte is
        // escaped and the walk resumes at the next byte.
        if (length == 0) {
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
