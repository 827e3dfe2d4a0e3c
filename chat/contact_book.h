// What the client knows of the account's contacts between fetches.
//
// Not guarded: the client holds its own lock around every use.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/chat_client.h"
#include "chat/protocol_parsers.h"

namespace tavrin::web {

class ContactBook {
public:
    void set_own(const ContactRecord& own) { own_ = own; }
    const ContactRecord& own() const { return own_; }

    // A fresh contact list (all pages): it replaces the previous one, in
    // its order. Records learnt elsewhere (webwxinit, ModContactList) that
    // it lacks stay after it.
    void replace_contact_list(const std::vector<ContactRecord>& list);
    // New or changed records: updated in place, new ones appended. A group
    // record without members keeps the members already known.
    void merge(const std::vector<ContactRecord>& records);
    void remove(const std::vector<std::string>& user_names);

    // Own record first, then the persons (neither official nor built-in).
    std::vector<Contact> friends() const;
    // Own record first, then the groups.
    std::vector<Contact> groups() const;
    std::vector<std::string> group_names() const;

    // Own record, a friend, or someone whose friend request is pending.
    std::optional<Contact> find_friend(const std::string& user_name) const;
    bool is_official(const std::string& user_name) const;
    // The member's DisplayName in that group, else its NickName; none when
    // the group or the member is unknown.
    std::optional<std::string> member_name(const std::string& group, const std::string& member) const;

    void add_request(const RecommendInfo& request);
    std::optional<std::string> pending_ticket(const std::string& user_name) const;
    // The requester is a friend from now on.
    void accept_request(const std::string& user_name);

private:
    struct Entry {
        ContactRecord record;
        bool listed = false;  // came with the contact list
    };
    bool is_friend(const ContactRecord& record) const;
    void upsert(const ContactRecord& record, bool listed);
    Entry* entry_of(const std::string& user_name);
    const Entry* entry_of(const std::string& user_name) const;
    void reindex();

    ContactRecord own_;
    std::vector<Entry> entries_;  // in the service's order
    // Where each user name stands in entries_: accounts run to tens of
    // thousands of contacts, and every message looks names up.
    std::unordered_map<std::string, size_t> position_;
    std::unordered_map<std::string, RecommendInfo> requests_;
};

Contact as_contact(const ContactRecord& record);

}  // namespace tavrin::web
