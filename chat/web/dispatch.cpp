// Dispatching: the handling thread's side of the dispatch loop.
#include "chat/web/dispatch.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

namespace tavrin::web {

void WebDispatch::register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                                   MessageHandler handler)
{
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(Registration{kinds, isGroupChat, std::move(handler)});
}

void WebDispatch::dispatch_loop()
{
    if (loop_running_.exchange(true))
        throw ChatError("dispatch_loop", 0, "a dispatch loop is running already");
    struct Running {
        std::atomic<bool>& flag;
        ~Running() { flag = false; }
    } running{loop_running_};

    Session s = core_.live_session("dispatch_loop");
    IncomingQueue queue(core_.settings.queued_messages_max, core_.stop_mutex, core_.stop_cv, core_.stopped);
    core_.handling_thread = std::this_thread::get_id();
    struct Handling {
        std::atomic<std::thread::id>& id;
        ~Handling() { id = std::thread::id(); }
    } handling{core_.handling_thread};

    std::thread receiver([&] {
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
    while (std::optional<IncomingQueue::Item> item = queue.pop())
        deliver(*item);
    receiver.join();
    if (std::exception_ptr end = queue.end())
        std::rethrow_exception(end);
}

void WebDispatch::deliver(const IncomingQueue::Item& item) noexcept
{
    try {
        bool fetched_again = false;
        ChatMessage message = to_chat_message(item.raw, item.kind, item.audience,
                                              [&](const std::string& group, const std::string& member) {
                                                  return member_name(*item.session, group, member, fetched_again);
                                              });
        message.ReceivedAt = item.received;
        std::vector<Registration> handlers;
        {
            std::lock_guard lock(handlers_mutex_);
            handlers = handlers_;
        }
        for (const Registration& r : handlers) {
            if (std::find(r.kinds.begin(), r.kinds.end(), message.Type) == r.kinds.end())
                continue;
            if (r.isGroupChat.value_or(false) != message.IsGroupChat)
                continue;
            try {
                r.handler(message);
            } catch (const std::exception& e) {
                diagnostic(std::string("handling a message failed: ") + e.what());
                tell_failure(message, e);
                break;
            } catch (...) {
                diagnostic("handling a message failed");
                tell_failure(message, std::runtime_error("unknown failure"));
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
void WebDispatch::tell_failure(const ChatMessage& message, const std::exception& failure)
{
    ClientNotices* notices = core_.notices.load();
    if (!notices)
        return;
    std::string chat;
    {
        std::lock_guard lock(core_.mutex);
        chat = core_.book.chat_name(message.FromUserName);
    }
    try {
        notices->reply_failed(chat, failure);
    } catch (...) {
        // Telling of it must not cost the next message.
    }
}

std::string WebDispatch::member_name(const Session& s, const std::string& group, const std::string& member,
                                     bool& fetched_again)
{
    {
        std::lock_guard lock(core_.mutex);
        if (auto name = core_.book.member_name(group, member))
            return *name;
    }
    if (fetched_again)
        return {};
    fetched_again = true;
    try {
        std::vector<ContactRecord> records = contacts_.fetch_groups("dispatch_loop", s, {group});
        std::lock_guard lock(core_.mutex);
        if (core_.session.generation == s.generation) {
            core_.book.merge(records);
            if (auto name = core_.book.member_name(group, member))
                return *name;
        }
    } catch (const ChatError& e) {
        diagnostic(std::string("the group's members could not be fetched: ") + e.what());
    }
    return {};
}

}  // namespace tavrin::web
