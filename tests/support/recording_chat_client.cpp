/*
 * Implements a test double of the chat client. Every operation goes through record, which logs the
 * call under the mutex, counts it per operation, and wakes any waiters. It then decides from the
 * scripted fields whether to throw. dispatch_loop works from copies of the scripted messages and
 * the handler registrations, handing each message to the matching handlers. It paces the messages
 * and ends through the same condition variable that stop and wait_for use.
 */
#include "tests/support/recording_chat_client.h"

#include <chrono>
#include <iostream>

namespace tavrin::testing {

void RecordingChatClient::record(std::string op, std::vector<std::string> args)
{
    Call call{std::move(op), std::move(args)};
    std::function<void(const Call&)> observer;
    bool fail = false;
    {
        std::lock_guard lock(mutex_);
        // Counts start at 1 for each operation's first call. So fail_on = {"send_text", 2} fires
        // on the second send_text only.
        int n = ++counts_[call.op];
        calls_.push_back(call);
        changed_.notify_all();
        fail = (call.op == "login" && refuse_login) ||
               (fail_on && fail_on->first == call.op && fail_on->second == n);
        // The observer is copied under the lock and called after the lock is released, so it can
        // call back into this client without deadlocking on mutex_.
        observer = on_call;
    }
    if (observer)
        observer(call);
    // A login failure always throws its fixed Refused error with code 1203 and never uses
    // fail_with.
    if (fail && call.op == "login")
        throw ChatError(call.op, 1203, "此微信号不能登录网页微信", FailureCause::Refused);
    if (fail) {
        std::optional<ChatError> failure;
        {
            std::lock_guard lock(mutex_);
            failure = fail_with;
        }
        // Whenever fail_with is set, it replaces the default error, which has code 1 and the
        // message "scripted failure".
        throw failure ? *failure : ChatError(call.op, 1, "scripted failure");
    }
}

void RecordingChatClient::login(bool reuse_session)
{
    record("login", {reuse_session ? "reuse" : "fresh"});
}

void RecordingChatClient::register_handler(const std::vector<MessageKind>& kinds,
                                           std::optional<bool> isGroupChat, MessageHandler handler)
{
    // The recorded argument is "default" when no scope is given, and otherwise "group" or
    // "one-to-one".
    std::string scope = !isGroupChat ? "default" : (*isGroupChat ? "group" : "one-to-one");
    {
        std::lock_guard lock(mutex_);
        registrations_.push_back({kinds, isGroupChat, handler});
    }
    record("register_handler", {scope});
}

void RecordingChatClient::dispatch_loop()
{
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        // stopped_ is cleared here, so a stop() made before this call does not end the new loop.
        stopped_ = false;
    }
    record("dispatch_loop", {});
    std::vector<ChatMessage> messages;
    std::vector<Registration> regs;
    {
        std::lock_guard lock(mutex_);
        // Copies are taken under the lock so that handlers run without it. Handlers that register
        // more handlers or change incoming therefore do not affect this run.
        messages = incoming;
        regs = registrations_;
    }
    for (const ChatMessage& msg : messages) {
        {
            std::unique_lock lock(mutex_);
            // Waits message_gap_ms or until stop(), whichever comes first. With a gap of 0, it
            // only checks stopped_.
            changed_.wait_for(lock, std::chrono::milliseconds(message_gap_ms), [&] { return stopped_; });
            if (stopped_)
                break;
        }
        for (const Registration& reg : regs) {
            // A registration without a scope matches only messages that are not group chats,
            // because value_or(false) treats it as one-to-one. Every matching registration
            // receives the message, so one message can reach several handlers.
            bool scope_matches = reg.isGroupChat.value_or(false) == msg.IsGroupChat;
            bool kind_matches = false;
            for (MessageKind k : reg.kinds)
                kind_matches = kind_matches || k == msg.Type;
            if (scope_matches && kind_matches) {
                try {
                    reg.handler(msg);
                } catch (const std::exception& e) {
                    // a handler's failure ends that message only, as in the real loop
                    std::cerr << "message handling failed: " << e.what() << std::endl;
                }
            }
        }
    }
    std::unique_lock lock(mutex_);
    // With hold_loop_open set, the loop keeps running_ true after the last message until stop() is
    // called.
    if (hold_loop_open)
        changed_.wait(lock, [&] { return stopped_; });
    running_ = false;
    changed_.notify_all();
    // loop_end is thrown only when the loop ended by itself. After stop(), the loop returns
    // normally.
    if (loop_end && !stopped_)
        throw *loop_end;
}

void RecordingChatClient::stop()
{
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

std::vector<Contact> RecordingChatClient::friend_list(bool refresh)
{
    record("friend_list", {refresh ? "refresh" : "cached"});
    std::lock_guard lock(mutex_);
    return friends;
}

std::vector<Contact> RecordingChatClient::group_chat_list()
{
    record("group_chat_list", {});
    std::lock_guard lock(mutex_);
    return groups;
}

std::optional<Contact> RecordingChatClient::find_friend(const std::string& user_name)
{
    record("find_friend", {user_name});
    std::lock_guard lock(mutex_);
    auto it = known.find(user_name);
    if (it == known.end())
        return std::nullopt;
    return it->second;
}

void RecordingChatClient::send_text(const std::string& text, const std::string& to_user_name)
{
    record("send_text", {text, to_user_name});
    // 0 means no refusal, so a Ret of 0 in refuse_sends_to never refuses a send.
    long refusal = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = refuse_sends_to.find(to_user_name);
        if (it != refuse_sends_to.end())
            refusal = it->second;
    }
    if (refusal != 0)
        throw ChatError("send_text", refusal, "the service refused the recipient", FailureCause::Refused);
}

void RecordingChatClient::send_picture_file(const std::string& path, const std::string& to_user_name)
{
    record("send_picture_file", {path, to_user_name});
}

void RecordingChatClient::befriend(const std::string& user_name)
{
    record("befriend", {user_name});
}

void RecordingChatClient::set_notices(ClientNotices* notices)
{
    std::lock_guard lock(mutex_);
    notices_ = notices;
}

ClientNotices* RecordingChatClient::notices() const
{
    std::lock_guard lock(mutex_);
    return notices_;
}

std::vector<Call> RecordingChatClient::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Registration> RecordingChatClient::registrations() const
{
    std::lock_guard lock(mutex_);
    return registrations_;
}

std::vector<Call> RecordingChatClient::calls_of(const std::string& op) const
{
    std::vector<Call> out;
    // Filters a snapshot taken by calls(), so calls made while it filters are not included.
    for (const Call& c : calls())
        if (c.op == op)
            out.push_back(c);
    return out;
}

bool RecordingChatClient::wait_for(const std::string& op, size_t n, double seconds) const
{
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The predicate rescans the whole log on each wakeup, and record notifies on every call. The
    // result is false when the deadline passes before n calls of op have been made.
    return changed_.wait_until(lock, deadline, [&] {
        size_t count = 0;
        for (const Call& c : calls_)
            count += c.op == op;
        return count >= n;
    });
}

bool RecordingChatClient::loop_running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace tavrin::testing
