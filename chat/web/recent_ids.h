// The MsgIds handed over lately, so that a message the service hands out
// again (a webwxsync answered twice, say) reaches the handlers once. Only
// the most recent are kept: at least the latest answer's, however many it
// held, and the `keep` latest besides; a new login clears them.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace tavrin::web {

class RecentIds {
public:
    explicit RecentIds(std::size_t keep) : keep_(keep) {}

    // True, and the id remembered, when it is not among the recent ones.
    bool first_time(const std::string& id);
    // After an answer of `answer` messages: what is older than the latest
    // max(keep, answer) is forgotten.
    void forget_older(std::size_t answer);
    void clear();
    std::size_t size() const { return ids_.size(); }

private:
    const std::size_t keep_;
    std::unordered_set<std::string> ids_;
    // Oldest first. Elements of an unordered_set stay where they are through
    // rehashing: only erasing one drops its pointer.
    std::deque<const std::string*> order_;
};

}  // namespace tavrin::web
