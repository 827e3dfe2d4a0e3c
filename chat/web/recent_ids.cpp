/*
 * Remembers recent ids in a hash set, with a deque of pointers to them in insertion order, so the
 * oldest are the first forgotten.
 */
#include "chat/web/recent_ids.h"

#include <algorithm>

namespace tavrin::web {

bool RecentIds::first_time(const std::string& id)
{
    auto [it, added] = ids_.insert(id);
    if (added)
        order_.push_back(&*it);
    return added;
}

void RecentIds::forget_older(std::size_t answer)
{
    // An answer longer than keep_ is kept whole.
    const std::size_t keep = std::max(keep_, answer);
    while (order_.size() > keep) {
        // By iterator: the key is the element itself.
        ids_.erase(ids_.find(*order_.front()));
        order_.pop_front();
    }
}

void RecentIds::clear()
{
    order_.clear();
    ids_.clear();
}

}  // namespace tavrin::web
