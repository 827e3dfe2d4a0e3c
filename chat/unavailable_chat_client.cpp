/*
 * Implements ChatClient for builds with no chat service behind them. Every operation that needs
 * the account throws ChatError through one helper. register_handler only stores the handler, and
 * stop does nothing, so start-up code that registers handlers and stops the client still runs.
 */
#include "chat/unavailable_chat_client.h"

namespace tavrin {
namespace {

[[noreturn]] void unavailable(const char* operation)
{
    // The operation's name goes into the error, so the caller sees which call needed the service.
    throw ChatError(operation, 0, "no chat service is available in this build");
}

}  // namespace

void UnavailableChatClient::login(bool) { unavailable("login"); }

void UnavailableChatClient::register_handler(const std::vector<MessageKind>&, std::optional<bool>,
                                             MessageHandler handler)
{
    // The kinds and the group filter are ignored. The handler is kept but never run, because
    // dispatch_loop throws.
    handlers_.push_back(std::move(handler));
}

void UnavailableChatClient::dispatch_loop() { unavailable("dispatch_loop"); }
std::vector<Contact> UnavailableChatClient::friend_list(bool) { unavailable("friend_list"); }
std::vector<Contact> UnavailableChatClient::group_chat_list() { unavailable("group_chat_list"); }
std::optional<Contact> UnavailableChatClient::find_friend(const std::string&) { unavailable("find_friend"); }
void UnavailableChatClient::send_text(const std::string&, const std::string&) { unavailable("send_text"); }
void UnavailableChatClient::send_picture_file(const std::string&, const std::string&) { unavailable("send_picture_file"); }
void UnavailableChatClient::befriend(const std::string&) { unavailable("befriend"); }

}  // namespace tavrin
