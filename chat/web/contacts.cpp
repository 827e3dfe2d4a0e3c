// Contacts: the contact list's pages and the group member batches.
#include "chat/web/contacts.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace tavrin::web {

using json = nlohmann::json;

namespace {

// At most this many group names go in one webwxbatchgetcontact request; the page cap ends a
// contact list that never reports its last page.
constexpr size_t kBatchLimit = 50;
constexpr int kMaxContactPages = 1000;

}  // namespace

std::vector<Contact> WebContacts::friend_list(bool refresh)
{
    Session s = core_.live_session("friend_list");
    if (refresh) {
        std::vector<ContactRecord> list = fetch_contact_list("friend_list", s);
        std::lock_guard lock(core_.mutex);
        // A session replaced while the list was fetched makes the list stale: it is dropped, and
        // the friends come from the book as it stands.
        if (core_.session.generation == s.generation)
            core_.book.replace_contact_list(list);
    }
    std::lock_guard lock(core_.mutex);
    return core_.book.friends();
}

std::vector<Contact> WebContacts::group_chat_list()
{
    // Answered from the book alone, with no request to the service.
    core_.live_session("group_chat_list");
    std::lock_guard lock(core_.mutex);
    return core_.book.groups();
}

std::optional<Contact> WebContacts::find_friend(const std::string& user_name)
{
    core_.live_session("find_friend");
    std::lock_guard lock(core_.mutex);
    return core_.book.find_friend(user_name);
}

std::vector<ContactRecord> WebContacts::fetch_contact_list(const char* op, const Session& s)
{
    std::vector<ContactRecord> all;
    // Every seq seen so far, to find pages that lead back to one already fetched.
    std::set<long long> seqs;
    long long seq = 0;
    for (int page = 0; page < kMaxContactPages; ++page) {
        // The first request asks with seq 0; each answer's seq is the next request's seq, and an
        // answer with seq 0 is the last page. Example: answers with seq 500, then 0, take two
        // requests, with seq=0 and seq=500.
        ContactPage p = core_.with_current_cookies(op, [&] {
            HttpResponse r = core_.get(op,
                                       s.origin + kCgiPath + "webwxgetcontact?lang=zh_CN&pass_ticket=" + s.pass_ticket
                                           + "&r=" + std::to_string(now_ms()) + "&seq=" + std::to_string(seq)
                                           + "&skey=" + url_encode(s.skey),
                                       s, core_.settings.request_timeout, core_.settings.contact_page_max);
            ContactPage page = parsed(op, [&] { return parse_contact_page(r.body); });
            core_.check(op, page.base, s);
            return page;
        });
        report_skipped(op, p.skipped);
        all.insert(all.end(), std::make_move_iterator(p.members.begin()), std::make_move_iterator(p.members.end()));
        if (p.seq == 0)
            return all;
        // A repeated seq would fetch the same pages in a loop until the page cap, so it fails at
        // once.
        if (!seqs.insert(p.seq).second)
            throw ChatError(op, 0, "the contact list pages repeat");
        seq = p.seq;
    }
    throw ChatError(op, 0, "the contact list has too many pages");
}

std::vector<ContactRecord> WebContacts::fetch_groups(const char* op, const Session& s,
                                                     const std::vector<std::string>& groups)
{
    std::vector<ContactRecord> out;
    // Example: 120 groups take three requests, of 50, 50 and 20 names.
    for (size_t from = 0; from < groups.size(); from += kBatchLimit) {
        json list = json::array();
        for (size_t i = from; i < std::min(groups.size(), from + kBatchLimit); ++i)
            list.push_back({{"UserName", groups[i]}, {"EncryChatRoomId", ""}});
        // Count always equals the number of entries in this batch's List.
        json body = {{"BaseRequest", SessionCore::base_request(s)}, {"Count", list.size()}, {"List", list}};
        BatchContactAnswer a = core_.with_current_cookies(op, [&] {
            auto r = core_.post_json(op, s.origin + kCgiPath + "webwxbatchgetcontact?type=ex&r="
                                             + std::to_string(now_ms()) + "&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                                     body, s);
            BatchContactAnswer answer = parsed(op, [&] { return parse_batch_contact_answer(r.body); });
            core_.check(op, answer.base, s);
            return answer;
        });
        report_skipped(op, a.skipped);
        out.insert(out.end(), std::make_move_iterator(a.contacts.begin()), std::make_move_iterator(a.contacts.end()));
    }
    return out;
}

}  // namespace tavrin::web
