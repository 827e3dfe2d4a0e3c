/*
 * Fuzzes the synccheck answer parser with each input, through the shared feed helper.
 */
#include "fuzz/fuzz_answer_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return tavrin::fuzz::feed(data, size, [](std::string_view in) { tavrin::web::parse_synccheck(in); });
}
