// The auto-reply service: the handlers' registration at start-up, and the
// command behind "自动回复" that logs in and runs the dispatch loop on a
// thread of its own, so that the window stays responsive while the bot
// answers.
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

// Click handler of "自动回复", on the GUI thread: pauses, logs, logs in
// (reusing a kept login) and starts the dispatch loop on its own thread. The
// button is disabled while that loop runs and enabled again when it ends. A
// failed login is raised to the caller after the first log line, with the
// button left as it was. A click while a loop runs, or during the login,
// does nothing.
//
// The dispatch thread enables the button and, through the handlers, writes
// the log: the window's hooks must hand those over to the GUI thread without
// waiting for it, as the GUI thread may be joining the dispatch thread.
void Buta1(wxCommandEvent& event);

// For exit: asks the client to stop and waits up to `grace` for the dispatch
// thread to end. True when no dispatch thread is left running; false means it
// is still running and the process has to end without it.
bool stop_auto_reply(std::chrono::milliseconds grace);

}  // namespace tavrin
