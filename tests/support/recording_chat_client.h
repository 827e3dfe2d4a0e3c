// A ChatClient double that records every call in order and answers from a
// scripted account. Safe to call from several threads at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_client.h"

namespace tavrin::testing {

// One recorded call: the operation's name and its arguments in order.
struct Call {
    std::string op;
    std::vector<std::string> args;

    bool operator==(const Call&) const = default;
};

struct Registration {
    std::vector<MessageKind> kinds;
    std::optional<bool> isGroupChat;
    MessageHandler handler;
};

class RecordingChatClient : public ChatClient {
public:
    // --- the scripted account ---
    std::vector<Contact> friends;           // what friend_list answers (own record first)
    std::vector<Contact> groups;            // what group_chat_list answers
    std::map<std::string, Contact> known;   // what find_friend finds, by user name
    std::vector<ChatMessage> incoming;      // what dispatch_loop delivers, in order

    // Failure injection: the operation named here raises ChatError on its
    // n-th call (1-based), e.g. fail_on = {"send_text", 2}.
    std::optional<std::pair<std::string, int>> fail_on;
    // What fail_on raises instead of the plain scripted failure.
    std::optional<ChatError> fail_with;
    // send_text to one of these user names is refused, every time, with
    // that Ret (as the service refuses a recipient it won't deliver to).
    std::map<std::string, long> refuse_sends_to;
    // login raises on every call while set.
    bool refuse_login = false;
    // dispatch_loop keeps running after the scripted messages until stop().
    bool hold_loop_open = false;
    // dispatch_loop waits this long before each scripted message.
    int message_gap_ms = 0;
    // dispatch_loop raises this once the scripted messages are handed over
    // (the service ending the session, say) instead of returning.
    std::optional<ChatError> loop_end;
    // Sees every call as it is made, before a scripted failure is raised.
    std::function<void(const Call&)> on_call;

    void login(bool reuse_session) override;
    void register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                          MessageHandler handler) override;
    void dispatch_loop() override;
    void stop() override;
    std::vector<Contact> friend_list(bool refresh) override;
    std::vector<Contact> group_chat_list() override;
    std::optional<Contact> find_friend(const std::string& user_name) override;
    void send_text(const std::string& text, const std::string& to_user_name) override;
    void send_picture_file(const std::string& path, const std::string& to_user_name) override;
    void befriend(const std::string& user_name) override;
    void set_notices(ClientNotices* notices) override;
    ClientNotices* notices() const;

    // --- what happened ---
    std::vector<Call> calls() const;
    std::vector<Registration> registrations() const;
    // Calls of one operation only.
    std::vector<Call> calls_of(const std::string& op) const;
    // Blocks until `n` calls of `op` were made or `seconds` passed; true if made.
    bool wait_for(const std::string& op, size_t n, double seconds = 5.0) const;
    bool loop_running() const;

private:
    void record(std::string op, std::vector<std::string> args);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<Registration> registrations_;
    std::map<std::string, int> counts_;
    ClientNotices* notices_ = nullptr;
    bool stopped_ = false;
    bool running_ = false;
};

}  // namespace tavrin::testing
