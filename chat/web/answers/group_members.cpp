/*
 * Stores group members as slices of one byte buffer, alongside a table of offsets and sizes, and
 * shares that storage between copies until one of them writes. add appends to the buffer and marks
 * the table unsorted. find scans the table until seal stable-sorts it by user name, and after that
 * it searches by halving. own_copy gives each writer a private Packed whenever another copy still
 * shares it.
 */
#include "chat/web/answers/group_members.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tavrin::web {

void GroupMembers::add(std::string_view user_name, std::string_view shown_name)
{
    Packed& p = own_copy();
    // Offsets and sizes are uint32_t, so the buffer must stay within 4 GiB. The check runs before
    // anything is appended, so a refused add leaves the members as they were.
    if (p.bytes.size() + user_name.size() + shown_name.size() > std::numeric_limits<uint32_t>::max())
        throw std::length_error("group members beyond 4 GiB");
    // at marks where the user name starts; the name to show follows right after it.
    Member m{static_cast<uint32_t>(p.bytes.size()), static_cast<uint32_t>(user_name.size()),
             static_cast<uint32_t>(shown_name.size())};
    p.bytes.append(user_name);
    p.bytes.append(shown_name);
    p.members.push_back(m);
    // Any add clears sorted, even one made in order, so lookups scan until the next seal.
    p.sorted = false;
}

std::string_view GroupMembers::user_of(const Member& m) const
{
    return std::string_view(packed_->bytes).substr(m.at, m.user_size);
}

std::optional<std::string_view> GroupMembers::find(std::string_view user_name) const
{
    if (!packed_)
        return std::nullopt;
    const std::vector<Member>& members = packed_->members;
    auto found = members.end();
    if (packed_->sorted) {
        // Because the sort is stable, lower_bound lands on the earliest-added member of a repeated
        // name. That keeps the rule that a name added twice keeps its first name shown.
        auto it = std::lower_bound(members.begin(), members.end(), user_name,
                                   [&](const Member& m, std::string_view name) { return user_of(m) < name; });
        if (it != members.end() && user_of(*it) == user_name)
            found = it;
    } else {
        // find_if returns the earliest-added match, which is the same member the sorted path
        // finds.
        found = std::find_if(members.begin(), members.end(), [&](const Member& m) { return user_of(m) == user_name; });
    }
    if (found == members.end())
        return std::nullopt;
    // The name to show starts where the user name ends, at at + user_size.
    return std::string_view(packed_->bytes).substr(found->at + found->user_size, found->shown_size);
}

size_t GroupMembers::size() const
{
    return packed_ ? packed_->members.size() : 0;
}

void GroupMembers::seal()
{
    // Storage that is already sorted and already trimmed needs no work, so it is not copied away
    // from the other copies that share it.
    if (!packed_ || (packed_->sorted && packed_->bytes.capacity() == packed_->bytes.size()))
        return;
    // Sorting reorders the table, so shared storage is copied first and the other copies keep
    // their own order.
    Packed& p = own_copy();
    // Stable: of two members of one name, the first is found, as before.
    std::stable_sort(p.members.begin(), p.members.end(),
                     [&](const Member& a, const Member& b) { return user_of(a) < user_of(b); });
    p.sorted = true;
    p.bytes.shrink_to_fit();
    p.members.shrink_to_fit();
}

GroupMembers::Packed& GroupMembers::own_copy()
{
    // A use_count above 1 means another GroupMembers shares this Packed, so writing to it would
    // change that copy too.
    if (!packed_)
        packed_ = std::make_shared<Packed>();
    else if (packed_.use_count() > 1)
        packed_ = std::make_shared<Packed>(*packed_);
    return *packed_;
}

}  // namespace tavrin::web
