// Group messages whose member the contact book does not know yet (someone
// who joined a moment ago, say). They wait, in the order they came, while
// the other chats' messages go on; their group's members are looked up
// (webwxbatchgetcontact) at most once per floor, whatever the service
// answers, and a message whose member is still unknown after a few
// look-ups is written off. Only the handling thread uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "chat/web/incoming_queue.h"

namespace tavrin::web {

class MemberWaits {
public:
    using Clock = std::chrono::steady_clock;
    using Item = IncomingQueue::Item;

    // `floor`: the least time between two look-ups of one group; `tries`:
    // the look-ups a message waits for before it is written off.
    MemberWaits(std::chrono::milliseconds floor, int tries) : floor_(floor), tries_(tries) {}

    // Whether the group's members may be looked up now.
    bool may_look_up(const std::string& group, Clock::time_point now);
    // A look-up of the group was made (it counts whatever its outcome).
    void looked_up(const std::string& group, Clock::time_point now);
    // Whether messages of the group wait: the group's later ones wait
    // behind them.
    bool waiting(const std::string& group) const;
    // `item` waits behind those of its group; `tried`: the look-ups made
    // for it already.
    void park(const std::string& group, Item item, int tried);

    // When the next group that has messages waiting may look up again.
    std::optional<Clock::time_point> next_due() const;
    // A group with messages waiting whose floor has passed.
    std::optional<std::string> due(Clock::time_point now) const;
    // The group's first waiting message, if any.
    const Item* first(const std::string& group) const;
    // Takes the group's first waiting message out; there must be one.
    Item take_first(const std::string& group);
    // Whether the group's first message has had all its look-ups: one at
    // least since it came, and all of them since its group began to wait
    // (a member looked up that often while it wrote is not coming).
    bool out_of_tries(const std::string& group) const;

    // How many messages wait, in all groups.
    std::size_t size() const;

private:
    struct Waiting {
        Item item;
        int lookups = 0;  // made since it came, its first one included
    };
    struct Group {
        Clock::time_point looked_up{};
        int lookups = 0;  // since its messages began to wait
        std::deque<Waiting> items;
    };
    // Groups that wait for nothing, looked up longer ago than the floor, go.
    void forget_old(Clock::time_point now);

    const std::chrono::milliseconds floor_;
    const int tries_;
    std::unordered_map<std::string, Group> groups_;
};

}  // namespace tavrin::web
