// What a chat client tells the program while an operation of the program
// waits or loses something, so that the window can say why. The client never
// learns about the window: the program installs its notices on the client
// (ChatClient::set_notices), as it gives the client its login prompt.
#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "files/private_file.h"

namespace tavrin {

// Why messages were lost on their way in.
enum class ReceiveLoss {
    TooLarge,    // the service's answer that held them was larger than the client takes
    Unreadable,  // that answer could not be read, several times in a row
};

// Why a send waits although the service did not refuse it just now.
enum class SendWait {
    ForReplies,  // a send that is no reply (a broadcast's) lets the replies go first
    Spaced,      // the sends are spaced by what the sending limit was seen to allow
};

// Called on the thread of the operation; every member defaults to doing
// nothing.
class ClientNotices {
public:
    virtual ~ClientNotices() = default;

    // Messages that the service had for us are lost: the dispatch loop gave
    // up the answer that held them and goes on with what comes after it.
    virtual void messages_lost(ReceiveLoss /*why*/) {}

    // The service refused a send as too fast (code 1205): `operation` waits
    // `pause` and then repeats the same request.
    virtual void send_paused(const std::string& /*operation*/, std::chrono::milliseconds /*pause*/) {}

    // Sends wait for another reason than a refusal: `spacing` is the time
    // between two sends that the limit was seen to allow (Spaced). Told once
    // as a wait begins, and again only when the spacing changes by whole
    // seconds, never for every send.
    virtual void send_waiting(SendWait /*why*/, std::chrono::milliseconds /*spacing*/) {}

    // The login state could not be kept for the next start (the login
    // itself goes on): the next start will need a new login.
    virtual void login_not_kept(FileProblem /*why*/) {}

    // A handler failed to answer a message: `failure` is what it raised
    // (the dispatch loop has written it to standard error already), `chat`
    // the name of the chat it was answering (a person's remark name, else
    // their nickname; a group's name). Called on the dispatch loop's thread.
    virtual void reply_failed(const std::string& /*chat*/, const std::exception& /*failure*/) {}
};

}  // namespace tavrin
