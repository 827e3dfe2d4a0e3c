#include "fuzz/fuzz_answer_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return tavrin::fuzz::feed(data, size, [](std::string_view in) {
        auto a = tavrin::web::parse_push_login_answer(in);
        if (a.ret.empty())
            __builtin_trap();  // an answer without ret is malformed, never read
        if (a.offered() && a.uuid.empty())
            __builtin_trap();  // an offered push always names its uuid
    });
}
