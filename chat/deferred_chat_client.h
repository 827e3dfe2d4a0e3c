// A ChatClient that is made when it is first needed, or ahead of that on a
// thread of its own (prepare()), and stands in for it until then.
//
// What the program does before its window shows (the handlers' registration,
// the notices) is kept and handed on once the client exists; every other
// operation waits for the client to be made. If it cannot be made, every
// operation raises a ChatError that says why.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_client.h"

namespace tavrin {

class DeferredChatClient : public ChatClient {
public:
    using Maker = std::function<std::unique_ptr<ChatClient>()>;

    explicit DeferredChatClient(Maker make);
    // Waits for a making under way; the client made goes with it.
    ~DeferredChatClient() override;

    // Makes the client on a thread of its own, once; returns at once.
    void prepare() override;

    void login(bool reuse_session) override;
    void register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                          MessageHandler handler) override;
    void dispatch_loop() override;
    // Reaches a client being made as soon as it exists.
    void stop() override;
    std::vector<Contact> friend_list(bool refresh) override;
    std::vector<Contact> group_chat_list() override;
    std::optional<Contact> find_friend(const std::string& user_name) override;
    void send_text(const std::string& text, const std::string& to_user_name) override;
    void send_picture_file(const std::string& path, const std::string& to_user_name) override;
    void befriend(const std::string& user_name) override;
    void set_notices(ClientNotices* notices) override;

private:
    struct Registration {
        std::vector<MessageKind> kinds;
        std::optional<bool> isGroupChat;
        MessageHandler handler;
    };

    // The client, made here unless prepare()'s thread is making it.
    ChatClient& client(const char* operation);
    void make();

    Maker make_;
    std::mutex mutex_;
    std::condition_variable made_cv_;
    bool making_ = false;
    bool made_ = false;
    std::unique_ptr<ChatClient> client_;
    std::string failure_;  // why it could not be made
    std::vector<Registration> registrations_;
    ClientNotices* notices_ = nullptr;
    bool stopped_ = false;
    std::thread maker_;
};

}  // namespace tavrin
