/*
 * Fuzzes split_group_content and unescape_content on the same input. A successful split must give
 * a member starting with '@', and unescaping may not grow text past four times its size plus four
 * bytes.
 */
#include "fuzz/fuzz_answer_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return tavrin::fuzz::feed(data, size, [](std::string_view in) {
        std::string member, text;
        if (tavrin::web::split_group_content(in, member, text) && (member.empty() || member[0] != '@'))
            __builtin_trap();
        // When the split yields no text, the whole input is unescaped instead, so unescape_content
        // sees every input.
        std::string out = tavrin::web::unescape_content(text.empty() ? std::string(in) : text);
        // For example, a 10-byte input may decode to at most 44 bytes.
        if (out.size() > in.size() * 4 + 4)
            __builtin_trap();  // decoding never grows text much
    });
}
