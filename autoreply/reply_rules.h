// The two message handlers of the auto-reply: one for one-to-one chats, one
// for group chats. Each answers a message with a fixed text chosen by its kind
// and sends it back into the chat the message came from.
//
// Both reach the account through chat_client() and the window through the
// bridge; a ChatError raised by the client ends the message where it arises
// and leaves the handler, for the dispatch loop to catch.
#pragma once

#include "chat/chat_client.h"

namespace tavrin {

// The stock picture sent in answer to a picture, relative to the working
// directory.
inline constexpr const char* kReplyPicture = "mobrek.jpg";

// One-to-one chats: names the sender and the account, traces the whole
// message as one JSON line on standard output, then replies.
void simple_reply(const ChatMessage& msg);

// Group chats: names the member who wrote and the account, notes the message
// in the log, then replies into the group.
void reply_msg(const ChatMessage& msg);

}  // namespace tavrin
