/*
 * Keeps the contacts in a vector in the service's order, with a hash index from user name to
 * position for quick lookups. Writes go through upsert, which updates a known name in place and
 * appends a new one. After a removal the whole index is rebuilt. Each entry records whether it
 * came with the full contact list, so replace_contact_list can drop listed entries the new list
 * lacks while keeping those learnt elsewhere. Pending friend requests are held apart, keyed by
 * user name, until they are accepted.
 */
#include "chat/contact_book.h"

#include <algorithm>
#include <unordered_set>

#include "chat/incoming_messages.h"

namespace tavrin::web {

Contact as_contact(const ContactRecord& record)
{
    return Contact{record.UserName, record.NickName, record.RemarkName};
}

// A friend has a person's name, is not the account itself, and is neither an official nor a
// built-in account.
bool ContactBook::is_friend(const ContactRecord& record) const
{
    return is_person_name(record.UserName) && record.UserName != own_.UserName
           && !is_official_account(record) && !is_builtin_account(record.UserName);
}

ContactBook::Entry* ContactBook::entry_of(const std::string& user_name)
{
    auto it = position_.find(user_name);
    return it == position_.end() ? nullptr : &entries_[it->second];
}

const ContactBook::Entry* ContactBook::entry_of(const std::string& user_name) const
{
    auto it = position_.find(user_name);
    return it == position_.end() ? nullptr : &entries_[it->second];
}

void ContactBook::reindex()
{
    position_.clear();
    for (size_t i = 0; i < entries_.size(); ++i)
        position_.emplace(entries_[i].record.UserName, i);
}

// A record without a user name is ignored. An update keeps the old member list when the new record
// carries none, and listed stays set once any source brought the name with the contact list.
void ContactBook::upsert(const ContactRecord& record, bool listed)
{
    if (record.UserName.empty())
        return;
    if (Entry* entry = entry_of(record.UserName)) {
        std::vector<ContactRecord> members = std::move(entry->record.MemberList);
        entry->record = record;
        if (entry->record.MemberList.empty())
            entry->record.MemberList = std::move(members);
        entry->listed = entry->listed || listed;
        return;
    }
    position_.emplace(record.UserName, entries_.size());
    entries_.push_back(Entry{record, listed});
}

void ContactBook::replace_contact_list(const std::vector<ContactRecord>& list)
{
    // The book is rebuilt from the list, so the list's order wins. For example, old entries A
    // (listed) and B (unlisted) with the new list [C, A] give C, A, B: A is refreshed but keeps
    // its fetched members, and B follows. A listed entry that the new list lacks is dropped.
    std::vector<Entry> previous = std::move(entries_);
    entries_.clear();
    position_.clear();
    for (const ContactRecord& record : list)
        upsert(record, true);
    for (Entry& old : previous) {
        if (Entry* entry = entry_of(old.record.UserName)) {
            // Keep the members we fetched for a group the list names again.
            if (entry->record.MemberList.empty())
                entry->record.MemberList = std::move(old.record.MemberList);
        } else if (!old.listed) {
            position_.emplace(old.record.UserName, entries_.size());
            entries_.push_back(std::move(old));
        }
    }
}

void ContactBook::merge(const std::vector<ContactRecord>& records)
{
    for (const ContactRecord& record : records)
        upsert(record, false);
}

void ContactBook::remove(const std::vector<std::string>& user_names)
{
    std::unordered_set<std::string> gone(user_names.begin(), user_names.end());
    // Erasing shifts the later entries, so the index is rebuilt afterwards. Names the book does
    // not hold are ignored.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return gone.count(e.record.UserName) > 0; }),
                   entries_.end());
    reindex();
}

std::vector<Contact> ContactBook::friends() const
{
    std::vector<Contact> out{as_contact(own_)};
    for (const Entry& entry : entries_)
        if (is_friend(entry.record))
            out.push_back(as_contact(entry.record));
    return out;
}

std::vector<Contact> ContactBook::groups() const
{
    std::vector<Contact> out{as_contact(own_)};
    for (const Entry& entry : entries_)
        if (is_group_name(entry.record.UserName))
            out.push_back(as_contact(entry.record));
    return out;
}

std::vector<std::string> ContactBook::group_names() const
{
    std::vector<std::string> out;
    for (const Entry& entry : entries_)
        if (is_group_name(entry.record.UserName))
            out.push_back(entry.record.UserName);
    return out;
}

// Checked in order: the account itself, a friend in the book, then a pending requester, who comes
// back with an empty remark name.
std::optional<Contact> ContactBook::find_friend(const std::string& user_name) const
{
    if (user_name.empty())
        return std::nullopt;
    if (user_name == own_.UserName)
        return as_contact(own_);
    if (const Entry* entry = entry_of(user_name); entry && is_friend(entry->record))
        return as_contact(entry->record);
    if (auto it = requests_.find(user_name); it != requests_.end())
        return Contact{it->second.UserName, it->second.NickName, ""};
    return std::nullopt;
}

bool ContactBook::is_official(const std::string& user_name) const
{
    const Entry* entry = entry_of(user_name);
    return entry && is_official_account(entry->record);
}

std::optional<std::string> ContactBook::member_name(const std::string& group, const std::string& member) const
{
    const Entry* entry = entry_of(group);
    if (!entry)
        return std::nullopt;
    // Linear search over the stored members; a group record that carries no members gives none.
    for (const ContactRecord& m : entry->record.MemberList)
        if (m.UserName == member)
            return m.DisplayName.empty() ? m.NickName : m.DisplayName;
    return std::nullopt;
}

void ContactBook::add_request(const RecommendInfo& request)
{
    // A later request from the same user replaces the earlier one, ticket included.
    if (!request.UserName.empty())
        requests_[request.UserName] = request;
}

std::optional<std::string> ContactBook::pending_ticket(const std::string& user_name) const
{
    auto it = requests_.find(user_name);
    if (it == requests_.end())
        return std::nullopt;
    return it->second.Ticket;
}

void ContactBook::accept_request(const std::string& user_name)
{
    auto it = requests_.find(user_name);
    if (it == requests_.end())
        return;
    // The request becomes a bare record with only a user name and a nickname. It is added unlisted
    // only when the name is unknown, so a fuller record is never overwritten.
    ContactRecord record;
    record.UserName = it->second.UserName;
    record.NickName = it->second.NickName;
    requests_.erase(it);
    if (!entry_of(user_name))
        upsert(record, false);
}

}  // namespace tavrin::web
