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
#include "chat/web/incoming_queue.h"
#include "chat/web/receiving.h"
#include "chat/web/session.h"

namespace tavrin::web {

class WebDispatch {
public:
    // `contacts` fetches a group's members that a message names and the book lacks.
    WebDispatch(SessionCore& core, WebContacts& contacts) : core_(core), contacts_(contacts), receiving_(core) {}

    void register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                          MessageHandler handler);
    // Runs the receiving thread and hands over what it fetches until the
    // client stops (returns) or the session ends (raises, once what came
    // before the end has been handed over).
    void dispatch_loop();

private:
    struct Registration {
        std::vector<MessageKind> kinds;
        std::optional<bool> isGroupChat;
        MessageHandler handler;
    };

    // Never raises: a handler's failure ends that message only.
    void deliver(const IncomingQueue::Item& item) noexcept;
    std::string member_name(const Session& s, const std::string& group, const std::string& member,
                            bool& fetched_again);
    void tell_failure(const ChatMessage& message, const std::exception& failure);

    SessionCore& core_;
    WebContacts& contacts_;
    WebReceiving receiving_;

    std::mutex handlers_mutex_;
    std::vector<Registration> handlers_;
    std::atomic<bool> loop_running_{false};
};

}  // namespace tavrin::web
