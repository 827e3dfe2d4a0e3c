// Every JSON answer reader over the same input: they share the helpers, so
// one corpus reaches them all.
#include "fuzz/fuzz_answer_readers.h"

#include <nlohmann/json.hpp>

namespace {

// What goes back to the service is what it sent: every pair, every digit.
void keys_go_back_unchanged(const tavrin::web::SyncKey& key)
{
    nlohmann::json sent = nlohmann::json::parse(key.as_json().dump());
    if (sent["Count"] != key.pairs.size() || sent["List"].size() != key.pairs.size())
        __builtin_trap();
    for (size_t i = 0; i < key.pairs.size(); ++i)
        if (sent["List"][i]["Key"].get<uint64_t>() != key.pairs[i].first
            || sent["List"][i]["Val"].get<uint64_t>() != key.pairs[i].second)
            __builtin_trap();
}

// Entries left out are described briefly, and a flood of them in a line.
void skipped_entries_are_bounded(const std::vector<tavrin::web::SkippedEntry>& skipped)
{
    if (skipped.size() > 51)
        __builtin_trap();
    for (const auto& s : skipped)
        if (s.reason.empty() || s.reason.size() > 80)
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tavrin::web;
    auto each = [&](auto reader) { tavrin::fuzz::feed(data, size, reader); };
    each([](std::string_view in) {
        auto a = parse_init_answer(in);
        keys_go_back_unchanged(a.sync_key);
        skipped_entries_are_bounded(a.skipped);
    });
    each([](std::string_view in) { skipped_entries_are_bounded(parse_contact_page(in).skipped); });
    each([](std::string_view in) {
        auto a = parse_batch_contact_answer(in);
        skipped_entries_are_bounded(a.skipped);
        for (const ContactRecord& c : a.contacts)
            if (c.MemberList.find("") || c.MemberList.size() > in.size())
                __builtin_trap();  // a member without a name is never kept
    });
    each([](std::string_view in) {
        auto a = parse_sync_answer(in);
        a.sync_key.joined();
        keys_go_back_unchanged(a.sync_key);
        keys_go_back_unchanged(a.sync_check_key);
        skipped_entries_are_bounded(a.skipped);
    });
    each([](std::string_view in) { parse_send_answer(in); });
    each([](std::string_view in) { parse_upload_answer(in); });
    each([](std::string_view in) { parse_plain_answer(in); });
    return 0;
}
