// Dispatching: the handlers registered for each kind and scope, and the
// dispatch loop, which hands them what the receiving thread fetches, one
// message at a time, on the thread that runs the loop. That thread is the
// handling thread: what is sent on it are replies, which go before every
// other send under the account's pace.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/web/contacts.h"
#include "chat/web/counted_lines.h"
#include "chat/web/incoming_queue.h"
#include "chat/web/member_waits.h"
#include "chat/web/receiving.h"
#include "chat/web/session.h"

namespace tavrin::web {

class WebDispatch {
public:
    // `contacts` fetches a group's members that a message names and the book lacks.
    WebDispatch(SessionCore& core, WebContacts& contacts)
        : core_(core), contacts_(contacts), receiving_(core), waits_(core.settings.member_lookup_floor, kLookUps)
    {
    }

    void register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                          MessageHandler handler);
    // Runs the receiving thread and hands over what it fetches until the
    // client stops (returns) or the session ends (raises, once what came
    // before the end has been handed over). What was fetched and is left
    // unanswered then is counted on standard error.
    void dispatch_loop();

private:
    struct Registration {
        std::vector<MessageKind> kinds;
        std::optional<bool> isGroupChat;
        MessageHandler handler;
    };
    // The look-ups of a group that a message of an unknown member waits for.
    static constexpr int kLookUps = 3;

    // Hands the item over now, or lets it wait for its member (member_waits.h).
    void take(IncomingQueue::Item item);
    // The groups whose turn to look up their members has come.
    void look_up_due();
    void look_up(const Session& s, const std::string& group);
    // A group message that names a member the book lacks.
    bool member_unknown(const IncomingQueue::Item& item) const;
    // Never raises: a handler's failure ends that message only.
    void deliver(const IncomingQueue::Item& item) noexcept;
    void tell_failure(const std::string& user_name, const std::exception& failure);

    SessionCore& core_;
    WebContacts& contacts_;
    WebReceiving receiving_;
    // The handling thread's own.
    MemberWaits waits_;
    CountedLines failures_;

    std::mutex handlers_mutex_;
    std::vector<Registration> handlers_;
    std::atomic<bool> loop_running_{false};
};

}  // namespace tavrin::web
