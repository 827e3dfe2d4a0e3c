// What the client knows of the account's contacts between fetches.
//
// Not guarded: the client holds its own lock around every use.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/chat_client.h"
#include "chat/web/answers/answer_readers.h"

namespace tavrin::web {

class ContactBook {
public:
    ContactBook() = default;
    ContactBook(const ContactBook& other);
    ContactBook& operator=(const ContactBook& other);
    ContactBook(ContactBook&& other) noexcept = default;
    ContactBook& operator=(ContactBook&& other) noexcept;

    void set_own(const ContactRecord& own) { own_ = own; }
    const ContactRecord& own() const { return own_; }

    // A fresh contact list (all pages): it replaces the previous one, in
    // its order. Records learnt elsewhere (webwxinit, ModContactList) that
    // it lacks stay after it, for their names, groups and members, but no
    // person among them is a friend: the latest list has the last word. A
    // list handed over whole is taken apart, not copied.
    void replace_contact_list(const std::vector<ContactRecord>& list);
    void replace_contact_list(std::vector<ContactRecord>&& list);
    // New or changed records: updated in place, new ones appended. A group
    // record without members keeps the members already known.
    void merge(const std::vector<ContactRecord>& records);
    void merge(std::vector<ContactRecord>&& records);
    // What a sync brings in ModContactList: merged, and every person among
    // them (neither official nor built-in) is a friend from now on, as one
    // added on the phone during the session arrives there.
    void merge_changes(std::vector<ContactRecord>&& records);
    // DelContactList: they are no longer contacts, nor friends.
    void remove(const std::vector<std::string>& user_names);

    // Own record first, then the friends: the persons (neither official nor
    // built-in) that the latest contact list lists, and those who became
    // friends since (their request accepted, or in ModContactList).
    std::vector<Contact> friends() const;
    // Own record first, then the groups.
    std::vector<Contact> groups() const;
    std::vector<std::string> group_names() const;

    // Own record, a friend, or someone whose friend request is pending.
    std::optional<Contact> find_friend(const std::string& user_name) const;
    bool is_official(const std::string& user_name) const;
    // The name a chat goes by in the log: a person's RemarkName, else its
    // NickName; a group's NickName; a pending requester's NickName; the user
    // name itself when the book knows none.
    std::string chat_name(const std::string& user_name) const;
    // The member's DisplayName in that group, else its NickName; none when
    // the group or the member is unknown.
    std::optional<std::string> member_name(const std::string& group, const std::string& member) const;

    void add_request(const RecommendInfo& request);
    std::optional<std::string> pending_ticket(const std::string& user_name) const;
    // The requester is a friend from now on, until a contact list lacks them.
    void accept_request(const std::string& user_name);

private:
    // What the book keeps of a record: only what its answers are made of.
    // Accounts run to tens of thousands of contacts.
    struct Entry {
        std::string nick_name;
        std::string remark_name;
        GroupMembers members;
        bool official = false;
        bool listed = false;      // came with the latest contact list
        bool befriended = false;  // a friend since: their request accepted, or in ModContactList
    };
    // By user name, the one copy of each name; every message looks names up.
    using Entries = std::unordered_map<std::string, Entry>;
    using Item = Entries::value_type;

    template <typename Record>
    Item& upsert(Record&& record, bool listed);
    // The previous list, taken out before a new one is read in, and what
    // of it stays afterwards.
    struct Previous {
        Entries entries;
        std::vector<Item*> order;
    };
    Previous take_all();
    void keep_from(Previous& previous);
    bool is_friend(const Item& item) const;
    const Entry* entry_of(const std::string& user_name) const;
    static Contact as_contact(const Item& item);

    ContactRecord own_;
    Entries entries_;
    // The service's order. Elements of an unordered_map stay where they are
    // through rehashing, moves and swaps: only erasing one drops its pointer.
    std::vector<Item*> order_;
    std::unordered_map<std::string, RecommendInfo> requests_;
};

Contact as_contact(const ContactRecord& record);

}  // namespace tavrin::web
