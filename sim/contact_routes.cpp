// Contacts, as the service answers them: the contact list in pages
// (webwxgetcontact, groups without their members) and the records of named
// users, groups with their members (webwxbatchgetcontact, 50 at most).
#include "sim/service_state.h"

#include <algorithm>

namespace tavrin::sim {

namespace {

// How many contacts one webwxgetcontact page holds: with 2500 contacts, seq 0 answers entries 0 to
// 999 with Seq 1000, seq 2000 answers 2000 to 2499 with Seq 0.
constexpr size_t kPage = 1000;
// The most names one batch may ask for; the refusal text spells out 50, so the two change
// together.
constexpr size_t kBatchMax = 50;

}  // namespace

void State::install_contact_routes() {
    const std::string bin = kBin;
    // The contact list is asked for with query parameters, while the batch reads its names from
    // the body that session_post hands back.
    route(false, bin + "webwxgetcontact", "webwxgetcontact", &State::on_getcontact);
    route(true, bin + "webwxbatchgetcontact", "webwxbatchgetcontact", &State::on_batchgetcontact);
}

void State::on_getcontact(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    // Every refusal carries this zero-member shape, so a refused client still finds the keys it
    // reads.
    json empty = {{"MemberCount", 0}, {"MemberList", json::array()}, {"Seq", 0}};
    Presented p;
    p.skey = param(q, "skey");
    // Only skey must be present; pass_ticket is passed on as found, and verify judges the pair.
    if (!p.skey) return refuse(q, r, kBadSession, "skey missing", empty);
    p.pass_ticket = param(q, "pass_ticket");
    Verdict v = verify(q, p);
    if (!v.session) return refuse(q, r, v.ret, v.reason, empty);
    std::string seq_text = param_or_empty(q, "seq");
    // One to nine decimal digits only, so stoul can neither throw on a sign, a space or letters
    // nor overflow.
    if (seq_text.empty() || seq_text.size() > 9 || !std::all_of(seq_text.begin(), seq_text.end(), ::isdigit))
        return refuse(q, r, kBadRequest, "seq is not a number", empty);
    size_t seq = std::stoul(seq_text);
    // seq equal to the list's size is allowed and answers an empty page with Seq 0.
    if (seq > contacts.size()) return refuse(q, r, kBadRequest, "seq is past the end of the list", empty);
    json page = json::array();
    size_t end = std::min(contacts.size(), seq + kPage);
    for (size_t i = seq; i < end; ++i) page.push_back(listed(contacts[i]));
    // Seq is where the next page starts, and 0 once the list is done, so a client that asks again
    // until Seq is 0 sees each contact once.
    answer(r, {{"MemberCount", page.size()},
               {"MemberList", page},
               {"Seq", end < contacts.size() ? static_cast<int64_t>(end) : 0}});
}

// The account's own record first, then a contact's stored record, then a group member's or a
// friend requester's record built from its nickname.
json State::record_of(const std::string& user) const {
    if (user == own) return own_record;
    if (const json* c = find_contact(user)) {
        json rec = *c;
        // MemberCount is counted from MemberList on each answer, so the stored record never has to
        // keep it in step.
        rec["MemberCount"] = rec["MemberList"].size();
        return rec;
    }
    json rec;
    if (const json* m = find_member(user)) {
        rec = parse_contact({{"UserName", user}, {"NickName", (*m)["NickName"]}}, "member");
    } else {
        // at throws for a user in none of the lists; the batch handler checks known_user before it
        // asks.
        const json& info = friend_requests.at(user);
        rec = parse_contact({{"UserName", user}, {"NickName", info["NickName"]}}, "requester");
    }
    // Members and requesters are not among the account's contacts, and ContactFlag 0 marks that.
    rec["ContactFlag"] = 0;
    return rec;
}

void State::on_batchgetcontact(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    json empty = {{"Count", 0}, {"ContactList", json::array()}};
    auto post = session_post(q, r, empty);
    if (!post) return;
    const json& body = post->body;
    if (!body.contains("List") || !body["List"].is_array())
        return refuse(q, r, kBadRequest, "List missing", empty);
    const json& list = body["List"];
    // Count must match the entries: Count 2 with three entries is refused.
    if (as_int(body, "Count") != static_cast<int64_t>(list.size()))
        return refuse(q, r, kBadRequest, "Count does not match List", empty);
    if (list.empty() || list.size() > kBatchMax)
        return refuse(q, r, kBadRequest, "List must hold 1 to 50 entries", empty);
    json out = json::array();
    for (const auto& e : list) {
        // An entry that is no object, or has no UserName, becomes an empty name and is judged by
        // known_user like any other.
        std::string user = e.is_object() ? e.value("UserName", "") : "";
        // One unknown name refuses the whole batch; nothing is answered in part.
        if (!known_user(user)) return refuse(q, r, kBadRequest, "unknown UserName in List", empty);
        out.push_back(record_of(user));
    }
    // A name listed twice is answered twice.
    answer(r, {{"Count", out.size()}, {"ContactList", out}});
}

}  // namespace tavrin::sim
