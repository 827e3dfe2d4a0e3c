// Receiving: the sync loop (synccheck's long poll, then webwxsync) on a
// thread of its own. Each new message goes into the incoming queue for the
// handlers, each contact change into the contact book. It never waits for a
// send. While the queue is full nothing is fetched (the service keeps it),
// but synccheck goes on at its floor, so that the service sees the session
// alive and its end is seen within a poll.
#pragma once

#include <optional>
#include <string>

#include "chat/web/counted_lines.h"
#include "chat/web/incoming_queue.h"
#include "chat/web/recent_ids.h"
#include "chat/web/session.h"

namespace tavrin::web {

class WebReceiving {
public:
    explicit WebReceiving(SessionCore& core);

    // Receives for as long as the session lasts, and follows a newer login
    // of this process that replaces it. Returns once the client stops;
    // raises the end of the session. Every other failure is tried again
    // after a growing pause, as is a round that hands over nothing new and
    // comes back at once, so that no answer makes the loop ask faster.
    void run(Session s, IncomingQueue& queue);

private:
    // What one webwxsync brought: something new, or nothing new (only
    // messages handed over before, or the same SyncKey), whatever its counts.
    enum class Round { Fresh, Empty };
    // synccheck's selector; raises the end of the session as any other failure.
    long synccheck(const Session& s);
    Round fetch(const Session& s, IncomingQueue& queue);
    void start_after_loss(const Session& s, ReceiveLoss why);
    // The messages of one answer that the handlers are to get, each MsgId
    // once; `fresh` counts the MsgIds not seen before.
    std::vector<IncomingQueue::Item> to_hand_over(const Session& s, std::vector<RawMessage>& messages,
                                                  size_t& fresh);

    SessionCore& core_;
    // The receiving thread's own: the MsgIds handed over since the login it
    // belongs to went live.
    RecentIds seen_;
    unsigned long seen_generation_ = 0;
    CountedLines failures_;
};

}  // namespace tavrin::web
