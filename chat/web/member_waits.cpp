/*
 * Parks group messages per group in arrival order and paces member look-ups. Each Group records
 * its last look-up time and how many look-ups happened since its queue began. Each parked message
 * counts the look-ups since it came. Callers ask may_look_up or due, record a look-up with
 * looked_up, and drain through first, take_first and out_of_tries. forget_old drops idle groups
 * once their floor has passed.
 */
#include "chat/web/member_waits.h"

namespace tavrin::web {

void MemberWaits::forget_old(Clock::time_point now)
{
    for (auto it = groups_.begin(); it != groups_.end();) {
        // An idle group stays until its floor passes, so a second look-up soon after is still
        // refused.
        if (it->second.items.empty() && now - it->second.looked_up >= floor_)
            it = groups_.erase(it);
        else
            ++it;
    }
}

bool MemberWaits::may_look_up(const std::string& group, Clock::time_point now)
{
    forget_old(now);
    auto it = groups_.find(group);
    return it == groups_.end() || now - it->second.looked_up >= floor_;
}

void MemberWaits::looked_up(const std::string& group, Clock::time_point now)
{
    // The group is created if needed, so a look-up made with nothing waiting still starts its
    // floor.
    Group& g = groups_[group];
    g.looked_up = now;
    // The group's count grows only while messages wait.
    if (!g.items.empty())
        ++g.lookups;
    for (Waiting& w : g.items)
        ++w.lookups;
}

bool MemberWaits::waiting(const std::string& group) const
{
    auto it = groups_.find(group);
    return it != groups_.end() && !it->second.items.empty();
}

void MemberWaits::park(const std::string& group, Item item, int tried)
{
    Group& g = groups_[group];
    // A group that begins to wait takes the new message's tried as its count; later parks leave
    // the group count alone.
    if (g.items.empty())
        g.lookups = tried;
    g.items.push_back({std::move(item), tried});
}

std::optional<MemberWaits::Clock::time_point> MemberWaits::next_due() const
{
    std::optional<Clock::time_point> next;
    for (const auto& [name, g] : groups_)
        if (!g.items.empty() && (!next || g.looked_up + floor_ < *next))
            next = g.looked_up + floor_;
    return next;
}

std::optional<std::string> MemberWaits::due(Clock::time_point now) const
{
    for (const auto& [name, g] : groups_)
        if (!g.items.empty() && now - g.looked_up >= floor_)
            return name;
    return std::nullopt;
}

const MemberWaits::Item* MemberWaits::first(const std::string& group) const
{
    auto it = groups_.find(group);
    return it == groups_.end() || it->second.items.empty() ? nullptr : &it->second.items.front().item;
}

MemberWaits::Item MemberWaits::take_first(const std::string& group)
{
    auto& items = groups_.at(group).items;
    Item item = std::move(items.front().item);
    items.pop_front();
    return item;
}

bool MemberWaits::out_of_tries(const std::string& group) const
{
    auto it = groups_.find(group);
    // Example with tries 3: a message parked with tried 2 into an empty group sets both counts to
    // 2. After one more look-up both are 3, so it is written off.
    return it != groups_.end() && !it->second.items.empty() && it->second.items.front().lookups >= 1
           && it->second.lookups >= tries_;
}

std::size_t MemberWaits::size() const
{
    std::size_t n = 0;
    for (const auto& [name, g] : groups_)
        n += g.items.size();
    return n;
}

}  // namespace tavrin::web
