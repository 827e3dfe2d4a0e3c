/*
 * Fuzzes emoji_markup_to_text: every input must return or raise MalformedAnswer, and an input
 * without "<span" must come back exactly as it went in.
 */
#include "fuzz/fuzz_answer_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return tavrin::fuzz::feed(data, size, [](std::string_view in) {
        std::string out = tavrin::web::emoji_markup_to_text(in);
        if (in.find("<span") == std::string_view::npos && out != in)
            __builtin_trap();  // names without markup pass unchanged
    });
}
