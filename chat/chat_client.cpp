/*
 * Names message kinds and keeps the process-wide client: install_chat_client stores a pointer to a
 * client the caller owns, and chat_client returns it or raises ChatError with code 0 when none is
 * installed.
 */
#include "chat/chat_client.h"

#include <atomic>

namespace tavrin {

const char* kind_name(MessageKind kind)
{
    switch (kind) {
    case MessageKind::TEXT: return "TEXT";
    case MessageKind::PICTURE: return "PICTURE";
    case MessageKind::VIDEO: return "VIDEO";
    case MessageKind::MAP: return "MAP";
    case MessageKind::RECORDING: return "RECORDING";
    case MessageKind::SHARING: return "SHARING";
    case MessageKind::ATTACHMENT: return "ATTACHMENT";
    case MessageKind::FRIENDS: return "FRIENDS";
    case MessageKind::SYSTEM: return "SYSTEM";
    case MessageKind::NOTE: return "NOTE";
    }
    return "UNKNOWN";
}

namespace {
// Atomic, so a client installed on one thread is seen by the others; it is never owned or deleted
// here.
std::atomic<ChatClient*> installed_client{nullptr};
}

ChatClient& chat_client()
{
    ChatClient* client = installed_client.load();
    if (!client)
        throw ChatError("chat_client", 0, "no chat client installed");
    return *client;
}

void install_chat_client(ChatClient& client)
{
    installed_client.store(&client);
}

}  // namespace tavrin
