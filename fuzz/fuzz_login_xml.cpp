/*
 * Fuzzes parse_login_xml: every input must return or raise MalformedAnswer, and a result with ret
 * 0 must carry a non-empty skey, wxsid, wxuin and pass_ticket.
 */
#include "fuzz/fuzz_answer_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return tavrin::fuzz::feed(data, size, [](std::string_view in) {
        auto t = tavrin::web::parse_login_xml(in);
        if (t.ret == 0 && (t.skey.empty() || t.wxsid.empty() || t.wxuin.empty() || t.pass_ticket.empty()))
            __builtin_trap();  // an accepted login always carries its tokens
    });
}
