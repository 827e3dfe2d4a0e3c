// Receiving: the sync loop (synccheck's long poll, then webwxsync) and the
// dispatch of each new message to the handlers registered for its kind and
// scope. Contact changes that a sync brings go into the contact book.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "chat/web/contacts.h"
#include "chat/web/session.h"

namespace tavrin::web {

class WebReceiving {
public:
    // `contacts` fetches a group's members that a message names and the book lacks.
    WebReceiving(SessionCore& core, WebContacts& contacts) : core_(core), contacts_(contacts) {}

    void register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                          MessageHandler handler);
    void dispatch_loop();

private:
    struct Registration {
        std::vector<MessageKind> kinds;
        std::optional<bool> isGroupChat;
        MessageHandler handler;
    };

    // What one round brought: synccheck's "nothing new"; something new; or
    // synccheck's "something new" with a webwxsync that brought nothing.
    enum class Round { Quiet, Fresh, Empty };
    Round receive_once(const Session& s);
    void start_after_loss(const Session& s, ReceiveLoss why);
    void deliver(const Session& s, const RawMessage& raw);
    std::string member_name(const Session& s, const std::string& group, const std::string& member,
                            bool& fetched_again);

    SessionCore& core_;
    WebContacts& contacts_;

    std::mutex handlers_mutex_;
    std::vector<Registration> handlers_;
    std::atomic<bool> loop_running_{false};
    std::unordered_set<std::string> seen_;  // MsgIds handed over; guarded by core_.mutex
};

}  // namespace tavrin::web
