// Every JSON answer reader over the same input: they share the helpers, so
// one corpus reaches them all.
#include "fuzz/fuzz_answer_readers.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tavrin::web;
    auto each = [&](auto reader) { tavrin::fuzz::feed(data, size, reader); };
    each([](std::string_view in) { parse_init_answer(in).sync_key.as_json().dump(); });
    each([](std::string_view in) { parse_contact_page(in); });
    each([](std::string_view in) { parse_batch_contact_answer(in); });
    each([](std::string_view in) {
        auto a = parse_sync_answer(in);
        a.sync_key.joined();
        a.sync_check_key.as_json().dump();
    });
    each([](std::string_view in) { parse_send_answer(in); });
    each([](std::string_view in) { parse_upload_answer(in); });
    each([](std::string_view in) { parse_plain_answer(in); });
    return 0;
}
