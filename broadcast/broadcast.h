// The two broadcasts: the message file's text, behind a personal greeting,
// to every friend ("遍发好友") or to every group chat ("遍发群").
#pragma once

#include <chrono>

class wxCommandEvent;  // the click handlers never read their event

namespace tavrin {

enum class BroadcastAudience { Friends, GroupChats };

// One whole broadcast on the calling thread, paced half a second a send,
// its trace on standard output and in the log. A recipient that the
// service refuses, or a send that gets no answer, is named in the log and
// the broadcast goes on; only the end of the session, or the sending limit
// outlasting the client's patience, ends it early (its failure line in the
// log). Once it has its list it ends with a summary, and keeps a record
// of whom it reached until it has reached everyone, so that the next
// broadcast of the same text to the same audience finishes it.
//
// A failure before the list (the message file, the login, the list) is
// raised to the caller. Exit ends it at once, silently.
void broadcast(BroadcastAudience audience);

// Starts a broadcast on a thread of its own and disables both broadcast
// buttons until it ends; its failures go to the log. False, and nothing
// started, while another broadcast runs.
bool start_broadcast(BroadcastAudience audience);

// For exit: ends a running broadcast (its pause, a send in flight, its
// login) and waits up to `grace` for its thread. True when no broadcast
// thread is left running; false means the process has to end without it.
bool stop_broadcast(std::chrono::milliseconds grace);

// Click handler of "遍发好友" (but2).
void Buta2(wxCommandEvent& event);

// Click handler of "遍发群" (but3).
void Buta3(wxCommandEvent& event);

}  // namespace tavrin
