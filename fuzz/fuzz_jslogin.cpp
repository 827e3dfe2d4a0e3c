#include "fuzz/fuzz_answer_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return tavrin::fuzz::feed(data, size, [](std::string_view in) {
        auto a = tavrin::web::parse_jslogin(in);
        if (a.code == 200 && a.uuid.empty())
            __builtin_trap();  // a confirmed code always names its uuid
    });
}
