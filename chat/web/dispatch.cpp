// Dispatching: the handling thread's side of the dispatch loop.
#include "chat/web/dispatch.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

namespace tavrin::web {

// Registrations keep their order, and each message is offered to them in that order.
void WebDispatch::register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                                   MessageHandler handler)
{
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(Registration{kinds, isGroupChat, std::move(handler)});
}

void WebDispatch::dispatch_loop()
{
    // The exchange lets exactly one caller in; Running clears the flag on every way out,
    // exceptions included.
    if (loop_running_.exchange(true))
        throw ChatError("dispatch_loop", 0, "a dispatch loop is running already");
    struct Running {
        std::atomic<bool>& flag;
        ~Running() { flag = false; }
    } running{loop_running_};

    Session s = core_.live_session("dispatch_loop");
    // The queue shares the client's stop mutex, condition and flag, so a waiting pop wakes when
    // the client stops.
    IncomingQueue queue(core_.settings.queued_messages_max, core_.stop_mutex, core_.stop_cv, core_.stopped);
    // Marks the thread that runs handlers for the rest of the loop; Handling resets it on every
    // way out.
    core_.handling_thread = std::this_thread::get_id();
    struct Handling {
        std::atomic<std::thread::id>& id;
        ~Handling() { id = std::thread::id(); }
    } handling{core_.handling_thread};

    std::thread receiver([&] {
        // Whatever ended the receiving is handed to the queue, so the loop sees it finished and
        // rethrows it after the join.
        std::exception_ptr end;
        try {
            receiving_.run(s, queue);
        } catch (...) {
            end = std::current_exception();
        }
        queue.close(end);
    });
    // Ends once the receiving has ended and what it fetched before is
    // handed over, or at once when the client stops, which ends the
    // receiving too.
    while (!core_.stopped) {
        look_up_due();
        // Waits no longer than until the next parked group is due for another member look-up.
        std::optional<IncomingQueue::Item> item = queue.pop(waits_.next_due());
        if (item)
            take(std::move(*item));
        else if (queue.finished())
            break;
    }
    // The receiver uses the local queue and session, so it must have ended before they go.
    receiver.join();
    failures_.flush();
    if (const size_t left = queue.size() + waits_.size(); left > 0)
        diagnostic(std::to_string(left) + (left == 1 ? " fetched message was" : " fetched messages were")
                   + " left unanswered");
    if (std::exception_ptr end = queue.end())
        std::rethrow_exception(end);
}

bool WebDispatch::member_unknown(const IncomingQueue::Item& item) const
{
    std::string member;
    std::string text;
    // Only a group message whose content splits into member and text can have an unknown member;
    // anything else counts as known.
    if (item.audience != Audience::GROUP || !split_group_content(item.raw.Content, member, text))
        return false;
    std::lock_guard lock(core_.mutex);
    return !core_.book.member_name(item.raw.FromUserName, member);
}

void WebDispatch::take(IncomingQueue::Item item)
{
    // Copied because the item may be moved into the waits below.
    const std::string group = item.raw.FromUserName;
    try {
        // A chat's messages are answered in their order.
        if (item.audience == Audience::GROUP && waits_.waiting(group))
            return waits_.park(group, std::move(item), 0);
        if (!member_unknown(item))
            return deliver(item);
        int tried = 0;
        const auto now = MemberWaits::Clock::now();
        // One look-up right away when allowed; it counts as the first try for the parked message.
        if (waits_.may_look_up(group, now)) {
            look_up(*item.session, group);
            waits_.looked_up(group, now);
            tried = 1;
            if (!member_unknown(item))
                return deliver(item);
        }
        waits_.park(group, std::move(item), tried);
    } catch (const std::exception& e) {
        diagnostic(std::string("a message could not be handed over: ") + e.what());
    }
}

void WebDispatch::look_up_due()
{
    const auto now = MemberWaits::Clock::now();
    try {
        while (std::optional<std::string> group = waits_.due(now)) {
            // Each look-up uses the session of the group's first parked message.
            look_up(*waits_.first(*group)->session, *group);
            waits_.looked_up(*group, now);
            size_t written_off = 0;
            while (const IncomingQueue::Item* first = waits_.first(*group)) {
                // Stops at the first message whose member is still unknown but has tries left, so
                // later messages in that group are not answered before it; once out of tries it is
                // dropped and told as a failure.
                if (member_unknown(*first) && !waits_.out_of_tries(*group))
                    break;
                if (!member_unknown(*first)) {
                    deliver(waits_.take_first(*group));
                    continue;
                }
                waits_.take_first(*group);
                ++written_off;
                tell_failure(*group, ChatError("dispatch_loop", 0, "the member who wrote it stays unknown"));
            }
            if (written_off > 0)
                diagnostic(std::to_string(written_off) + " group message(s) left unanswered: the member who wrote "
                           "them is still not among the group's members after " + std::to_string(kLookUps)
                           + " look-ups");
        }
    } catch (const std::exception& e) {
        diagnostic(std::string("messages waiting for their group's members could not be handed over: ") + e.what());
    }
}

void WebDispatch::look_up(const Session& s, const std::string& group)
{
    try {
        // Fetch failures are only counted and told once per cause, so a failing group neither
        // stops dispatching nor floods standard error; records from a replaced session are
        // dropped.
        std::vector<ContactRecord> records = contacts_.fetch_groups("dispatch_loop", s, {group});
        std::lock_guard lock(core_.mutex);
        if (core_.session.generation == s.generation)
            core_.book.merge(records);
    } catch (const ChatError& e) {
        failures_.tell(std::string("members: ") + e.what(),
                       std::string("the group's members could not be fetched: ") + e.what());
    }
}

void WebDispatch::deliver(const IncomingQueue::Item& item) noexcept
{
    try {
        ChatMessage message = to_chat_message(item.raw, item.kind, item.audience,
                                              [&](const std::string& group, const std::string& member) {
                                                  std::lock_guard lock(core_.mutex);
                                                  // Locks the book for each name; an unknown member
                                                  // gives an empty name.
                                                  return core_.book.member_name(group, member).value_or("");
                                              });
        message.ReceivedAt = item.received;
        std::vector<Registration> handlers;
        {
            std::lock_guard lock(handlers_mutex_);
            // Handlers are copied so they run without the lock and may register more handlers
            // without deadlocking.
            handlers = handlers_;
        }
        for (const Registration& r : handlers) {
            if (std::find(r.kinds.begin(), r.kinds.end(), message.Type) == r.kinds.end())
                continue;
            // A registration without isGroupChat counts as false, so it gets only messages that
            // are not from groups.
            if (r.isGroupChat.value_or(false) != message.IsGroupChat)
                continue;
            try {
                r.handler(message);
            } catch (const std::exception& e) {
                diagnostic(std::string("handling a message failed: ") + e.what());
                tell_failure(message.FromUserName, e);
                // The first failing handler ends the handling of this message; later registrations
                // do not see it.
                break;
            } catch (...) {
                diagnostic("handling a message failed");
                tell_failure(message.FromUserName, std::runtime_error("unknown failure"));
                break;
            }
        }
    } catch (const std::exception& e) {
        diagnostic(std::string("a message could not be handed over: ") + e.what());
    } catch (...) {
        diagnostic("a message could not be handed over");
    }
}

// The person at the window learns that a chat got no answer, under the
// chat's name as the book knows it.
void WebDispatch::tell_failure(const std::string& user_name, const std::exception& failure)
{
    ClientNotices* notices = core_.notices.load();
    // Without notices set, the failure is only in the diagnostics already written.
    if (!notices)
        return;
    std::string chat;
    {
        std::lock_guard lock(core_.mutex);
        chat = core_.book.chat_name(user_name);
    }
    try {
        notices->reply_failed(chat, failure);
    } catch (...) {
        // Telling of it must not cost the next message.
    }
}

}  // namespace tavrin::web
