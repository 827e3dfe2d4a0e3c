/*
 * Keeps the account's contacts in a hash map keyed by user name, with a vector of pointers into
 * that map giving the service's order; every listing walks the vector while look-ups go through
 * the map. Records enter through upsert, which the contact-list replacement, both merges and
 * accept_request call. A replacement first takes the whole book out, reads the new list in, then
 * keeps only the old entries that did not come from a list. Pending friend requests sit in a
 * separate map and count for find_friend, chat_name and pending_ticket until accepted. Copies
 * rebuild the pointer vector against their own map.
 */
#include "chat/web/contact_book.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "chat/web/incoming_messages.h"

namespace tavrin::web {

// Builds a Contact from a full record, as for the own record, which lives outside the map.
Contact as_contact(const ContactRecord& record)
{
    return Contact{record.UserName, record.NickName, record.RemarkName};
}

Contact ContactBook::as_contact(const Item& item)
{
    return Contact{item.first, item.second.nick_name, item.second.remark_name};
}

ContactBook::ContactBook(const ContactBook& other)
    : own_(other.own_), entries_(other.entries_), requests_(other.requests_)
{
    // The pointers in other.order_ point into other's map, so each is found again by name in the
    // copied map; copying the vector itself would leave this book pointing into the other one.
    order_.reserve(other.order_.size());
    for (const Item* item : other.order_)
        order_.push_back(&*entries_.find(item->first));
}

ContactBook& ContactBook::operator=(const ContactBook& other)
{
    // Builds a whole copy first and moves it in, so a copy that throws leaves this book as it was.
    if (this != &other)
        *this = ContactBook(other);
    return *this;
}

ContactBook& ContactBook::operator=(ContactBook&& other) noexcept
{
    // Moved by construction and swaps, which leave every element where it is.
    ContactBook taken(std::move(other));
    // This book's old state ends up in `taken` and is destroyed with it; swapping maps keeps every
    // node in place, so the pointers in the swapped order_ stay valid.
    std::swap(own_, taken.own_);
    entries_.swap(taken.entries_);
    order_.swap(taken.order_);
    requests_.swap(taken.requests_);
    return *this;
}

// Being in the book is not enough: webwxinit's recent chats name strangers
// too (someone who has dropped the account, say), and the book keeps group
// records, which must get neither the friends' broadcast nor a reply.
bool ContactBook::is_friend(const Item& item) const
{
    // A record counts if the latest list named it or it was befriended since, it is a person's
    // name other than the own one, and it is neither official nor built-in; a group record fails
    // the person-name test.
    return (item.second.listed || item.second.befriended) && is_person_name(item.first) && item.first != own_.UserName
           && !item.second.official && !is_builtin_account(item.first);
}

const ContactBook::Entry* ContactBook::entry_of(const std::string& user_name) const
{
    auto it = entries_.find(user_name);
    return it == entries_.end() ? nullptr : &it->second;
}

template <typename Record>
ContactBook::Item& ContactBook::upsert(Record&& record, bool listed)
{
    // Worked out before any field of the record may be moved from.
    bool official = is_official_account(record);
    // try_emplace leaves the name alone when it is already there.
    auto [it, added] = entries_.try_emplace(std::forward<Record>(record).UserName);
    Entry& entry = it->second;
    // Each forward moves a different field of the record, so no field is read after it has been
    // moved from.
    entry.nick_name = std::forward<Record>(record).NickName;
    entry.remark_name = std::forward<Record>(record).RemarkName;
    entry.official = official;
    // A record without members, as a contact list gives for a group, keeps the members fetched
    // earlier.
    if (!record.MemberList.empty())
        entry.members = std::forward<Record>(record).MemberList;
    // Once listed, an entry stays listed through later merges; only a new contact list starts the
    // book over.
    entry.listed = entry.listed || listed;
    // New names go to the end of the order; a name already known keeps its place.
    if (added)
        order_.push_back(&*it);
    return *it;
}

ContactBook::Previous ContactBook::take_all()
{
    Previous previous{std::move(entries_), std::move(order_)};
    // Clearing puts the moved-from containers in a known empty state before the new list is read
    // in.
    entries_.clear();
    order_.clear();
    return previous;
}

void ContactBook::keep_from(Previous& previous)
{
    // Walks the old order, so the entries kept land after the new list in their old relative
    // order. Example: old [A listed, G from webwxinit], new list [B] gives B, G; A is dropped with
    // `previous`.
    for (Item* old : previous.order) {
        if (auto it = entries_.find(old->first); it != entries_.end()) {
            // Keep the members we fetched for a group the list names again.
            if (it->second.members.empty())
                it->second.members = std::move(old->second.members);
        } else if (!old->second.listed) {
            // Extracting and inserting moves the node itself, no copy of its strings or members.
            auto moved = entries_.insert(previous.entries.extract(old->first));
            // A list that lacks someone befriended before it has the last word.
            moved.position->second.befriended = false;
            order_.push_back(&*moved.position);
        }
    }
}

void ContactBook::replace_contact_list(const std::vector<ContactRecord>& list)
{
    Previous previous = take_all();
    // Records without a user name are skipped in every path into the book.
    for (const ContactRecord& record : list)
        if (!record.UserName.empty())
            upsert(record, true);
    keep_from(previous);
}

void ContactBook::replace_contact_list(std::vector<ContactRecord>&& list)
{
    Previous previous = take_all();
    for (ContactRecord& record : list)
        if (!record.UserName.empty())
            upsert(std::move(record), true);
    keep_from(previous);
}

void ContactBook::merge(const std::vector<ContactRecord>& records)
{
    for (const ContactRecord& record : records)
        if (!record.UserName.empty())
            upsert(record, false);
}

void ContactBook::merge(std::vector<ContactRecord>&& records)
{
    for (ContactRecord& record : records)
        if (!record.UserName.empty())
            upsert(std::move(record), false);
}

void ContactBook::merge_changes(std::vector<ContactRecord>&& records)
{
    for (ContactRecord& record : records)
        if (!record.UserName.empty())
            upsert(std::move(record), false).second.befriended = true;
}

void ContactBook::remove(const std::vector<std::string>& user_names)
{
    std::unordered_set<std::string> gone(user_names.begin(), user_names.end());
    // The order is filtered while the entries it points to still exist; erasing them from the map
    // first would leave it reading freed elements.
    order_.erase(std::remove_if(order_.begin(), order_.end(), [&](const Item* item) { return gone.count(item->first) > 0; }),
                 order_.end());
    for (const std::string& name : gone)
        entries_.erase(name);
}

std::vector<Contact> ContactBook::friends() const
{
    // The own record always comes first, even when set_own has not been called and it is empty.
    std::vector<Contact> out{tavrin::web::as_contact(own_)};
    for (const Item* item : order_)
        if (is_friend(*item))
            out.push_back(as_contact(*item));
    return out;
}

std::vector<Contact> ContactBook::groups() const
{
    std::vector<Contact> out{tavrin::web::as_contact(own_)};
    for (const Item* item : order_)
        if (is_group_name(item->first))
            out.push_back(as_contact(*item));
    return out;
}

std::vector<std::string> ContactBook::group_names() const
{
    std::vector<std::string> out;
    for (const Item* item : order_)
        if (is_group_name(item->first))
            out.push_back(item->first);
    return out;
}

std::optional<Contact> ContactBook::find_friend(const std::string& user_name) const
{
    if (user_name.empty())
        return std::nullopt;
    if (user_name == own_.UserName)
        return tavrin::web::as_contact(own_);
    // A book entry that is not a friend falls through to the pending requests; a requester gets an
    // empty remark name.
    if (auto it = entries_.find(user_name); it != entries_.end() && is_friend(*it))
        return as_contact(*it);
    if (auto it = requests_.find(user_name); it != requests_.end())
        return Contact{it->second.UserName, it->second.NickName, ""};
    return std::nullopt;
}

std::string ContactBook::chat_name(const std::string& user_name) const
{
    if (user_name == own_.UserName)
        return own_.RemarkName.empty() ? own_.NickName : own_.RemarkName;
    if (const Entry* entry = entry_of(user_name)) {
        // A group always goes by its NickName, even when it has a RemarkName.
        if (is_group_name(user_name) || entry->remark_name.empty())
            return entry->nick_name;
        return entry->remark_name;
    }
    if (auto it = requests_.find(user_name); it != requests_.end())
        return it->second.NickName;
    return user_name;
}

bool ContactBook::is_official(const std::string& user_name) const
{
    const Entry* entry = entry_of(user_name);
    return entry && entry->official;
}

std::optional<std::string> ContactBook::member_name(const std::string& group, const std::string& member) const
{
    const Entry* entry = entry_of(group);
    if (!entry)
        return std::nullopt;
    if (auto name = entry->members.find(member))
        return std::string(*name);
    return std::nullopt;
}

void ContactBook::add_request(const RecommendInfo& request)
{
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
    ContactRecord record;
    record.UserName = it->second.UserName;
    record.NickName = it->second.NickName;
    // The request goes once accepted; an entry is created only for someone the book lacks, so an
    // existing one keeps its names and members, and either way it becomes befriended.
    requests_.erase(it);
    if (!entry_of(user_name))
        upsert(std::move(record), false);
    if (auto entry = entries_.find(user_name); entry != entries_.end())
        entry->second.befriended = true;
}

}  // namespace tavrin::web
