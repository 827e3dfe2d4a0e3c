// A client with no service behind it: every operation that needs the
// account fails with a clear message. Registrations are kept, so start-up
// works as usual.
#pragma once

#include <vector>

#include "chat/chat_client.h"

namespace tavrin {

class UnavailableChatClient : public ChatClient {
public:
    void login(bool reuse_session) override;
    void register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                          MessageHandler handler) override;
    void dispatch_loop() override;
    void stop() override {}
    std::vector<Contact> friend_list(bool refresh) override;
    std::vector<Contact> group_chat_list() override;
    std::optional<Contact> find_friend(const std::string& user_name) override;
    void send_text(const std::string& text, const std::string& to_user_name) override;
    void send_picture_file(const std::string& path, const std::string& to_user_name) override;
    void befriend(const std::string& user_name) override;

private:
    std::vector<MessageHandler> handlers_;
};

}  // namespace tavrin
