// The auto-reply service: the handlers' registration at start-up, and the
// command behind "自动回复" that logs in and runs the dispatch loop on a
// thread of its own, so that the window stays responsive while the login
// loads the account and while the bot answers.
//
// Toolkit-free: the click handler only names the event type, it never reads
// it, and the window is reached through the bridge.
#pragma once

#include <array>
#include <chrono>

#include "chat/chat_client.h"

class wxCommandEvent;

namespace tavrin {

// What both handlers answer, in the order they are registered with.
inline constexpr std::array<MessageKind, 10> kAutoReplyKinds = {
    MessageKind::PICTURE,   MessageKind::TEXT,       MessageKind::VIDEO,   MessageKind::MAP,
    MessageKind::RECORDING, MessageKind::SHARING,    MessageKind::ATTACHMENT,
    MessageKind::FRIENDS,   MessageKind::SYSTEM,     MessageKind::NOTE,
};

// Registers reply_msg for group chats, then simple_reply for the client's
// default scope. Needs no login; made once at start-up.
void register_auto_reply();

// Click handler of "自动回复" (but1), on the GUI thread: disables the button and
// starts the command on a thread of its own, which pauses, logs, logs in
// (reusing a kept login; a fresh one shows its prompt through the GUI
// thread), logs again and runs the dispatch loop. A failed login writes its
// failure line after the first log line and leaves the button ready; the end
// of the loop does too. A click while the login or the loop runs does
// nothing.
//
// The command thread enables the button and, through the handlers, writes
// the log: the window's side of the bridge must hand those over to the GUI thread without
// waiting for it, as the GUI thread may be joining the command thread.
void Buta1(wxCommandEvent& event);

// For exit: asks the client to stop and waits up to `grace` for the command
// thread (logging in or dispatching) to end. True when none is left running;
// false means it is still running and the process has to end without it.
bool stop_auto_reply(std::chrono::milliseconds grace);

}  // namespace tavrin
