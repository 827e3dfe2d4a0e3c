// The program's one handle on the chat account, and the values that cross it.
//
// Everything here is plain C++ with UTF-8 std::string text; nothing in chat/
// knows about the window. The web-session client and the test doubles all
// sit behind ChatClient.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_error.h"
#include "chat/client_notices.h"

namespace tavrin {

// The ten kinds of message the bot answers. Which service message type maps
// to which kind is the client's business; callers only compare.
enum class MessageKind {
    TEXT,
    PICTURE,
    VIDEO,
    MAP,
    RECORDING,
    SHARING,
    ATTACHMENT,
    FRIENDS,
    SYSTEM,
    NOTE,
};

// Upper-case name of a kind, as written in message records ("TEXT", ...).
const char* kind_name(MessageKind kind);

// The requester of a friend request, as the message carries it.
struct FriendRequestInfo {
    std::string UserName;
    std::string NickName;
    std::string Content;  // the greeting the requester wrote
};

// One incoming message as the client hands it to a handler. Field names
// keep the service's spelling.
struct ChatMessage {
    std::string MsgId;
    MessageKind Type = MessageKind::TEXT;
    std::string FromUserName;    // the chat it came from; every reply goes here
    std::string ToUserName;      // the receiving account
    std::string Content;         // text of a TEXT message, unescaped
    std::string FileName;        // VIDEO, RECORDING, ATTACHMENT
    std::string ActualNickName;  // group chats: the member who wrote
    FriendRequestInfo Text;      // FRIENDS: who asks
    bool IsGroupChat = false;
    // When the client received it, on the steady clock; left at its
    // default, when is not known.
    std::chrono::steady_clock::time_point ReceivedAt{};
};

// One friend, group chat or the account's own record.
struct Contact {
    std::string UserName;    // the address for sending
    std::string NickName;    // the name the contact chose
    std::string RemarkName;  // the name the account holder gave it; may be empty
};

using MessageHandler = std::function<void(const ChatMessage&)>;

// All operations may be called from several threads at once (the GUI thread
// runs broadcasts while the dispatch thread runs handlers); implementations
// guard their own state. Failures are raised as ChatError.
class ChatClient {
public:
    virtual ~ChatClient() = default;

    // Returns once the account is logged in. With reuse_session, a login
    // live in this process is reused, then a kept login state; only when the
    // service accepts neither does a fresh login take place, whose state is
    // then kept for next time. Concurrent callers share one login.
    virtual void login(bool reuse_session) = 0;

    // From now on hand each incoming message whose kind is in `kinds` and
    // whose scope matches to `handler`. isGroupChat set to true: group chats;
    // no value: the client's default scope, which covers one-to-one chats.
    // Registrations need no login and stay for the life of the client.
    virtual void register_handler(const std::vector<MessageKind>& kinds,
                                  std::optional<bool> isGroupChat,
                                  MessageHandler handler) = 0;

    // Delivers incoming messages to the registered handlers, one at a time
    // on the calling thread, for as long as the login lasts (a newer login
    // of this process that replaces it included). A handler's failure ends
    // that message only, and the notices are told. Returns after stop();
    // raises ChatError when the loop cannot go on, the end of the session
    // included (cause SessionEnded, with the service's code).
    virtual void dispatch_loop() = 0;

    // Makes a running dispatch_loop return within a second, for exit.
    virtual void stop() = 0;

    // The account's own record first, then its friends. With refresh the
    // list is fetched anew from the service.
    virtual std::vector<Contact> friend_list(bool refresh) = 0;

    // The account's own record first, then its group chats.
    virtual std::vector<Contact> group_chat_list() = 0;

    // The friend (or the account itself) with that user name, if any.
    virtual std::optional<Contact> find_friend(const std::string& user_name) = 0;

    // Sends a plain text message into the chat with that user name. The
    // three sends share the account's one pace under the service's limit on
    // sending: a refusal as too fast holds them all (the notices are told of
    // each pause), a send made by a handler (a reply) goes before the others
    // that wait, and a call raises code 1205 only once its patience is used
    // up; stop() cuts every such wait short.
    virtual void send_text(const std::string& text, const std::string& to_user_name) = 0;

    // Sends the image file at `path` as a picture message into that chat.
    virtual void send_picture_file(const std::string& path, const std::string& to_user_name) = 0;

    // Adds that user as a friend: accepts their pending request, or sends one.
    virtual void befriend(const std::string& user_name) = 0;

    // Where the client tells of its waits; nullptr for nobody. The notices
    // must outlive the client's use of them.
    virtual void set_notices(ClientNotices* notices) = 0;

    // Sets the client up ahead of its first operation (the web client: its
    // network library and TLS). The program calls it once its window has
    // first been painted, so that none of it holds the window back; an
    // operation made before it sets the client up itself.
    virtual void prepare() {}
};

// The process-wide client that every command and handler uses. Installed
// once at start-up, before the handlers are registered; the caller keeps it
// alive for the life of the process.
ChatClient& chat_client();
void install_chat_client(ChatClient& client);

}  // namespace tavrin
