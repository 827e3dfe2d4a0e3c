// The one exception type of the chat boundary: every client operation that
// fails raises a ChatError, which names the operation, the service's code and
// what kind of failure it is, so that the program can tell the person at the
// window in a few plain words.
#pragma once

#include <stdexcept>
#include <string>

namespace tavrin {

enum class FailureCause {
    Other,         // none of the below; the code says more
    Unreachable,   // no answer: name lookup, connection, TLS, a timeout
    Refused,       // the service said no (the code is its Ret; the detail its message)
    Cancelled,     // the user cancelled or closed the login prompt
    SessionEnded,  // the service ended the session (code 1100, 1101 or 1102)
    Malformed,     // an answer that could not be read
    Stopping,      // the client is stopping, for exit
};

// The code is 0 when the failure has none, e.g. a transport error.
class ChatError : public std::runtime_error {
public:
    ChatError(std::string operation, long code, const std::string& detail,
              FailureCause cause = FailureCause::Other, bool right_after_login = false);

    const std::string& operation() const { return operation_; }
    long code() const { return code_; }
    FailureCause cause() const { return cause_; }
    // The detail alone, without the operation and the code: for a refusal,
    // the service's own message.
    const std::string& detail() const { return detail_; }
    // For SessionEnded: the service ended a session that a fresh login (a
    // scan or a push) had only just started. It does so to clients it
    // mistrusts, and logging in again at once makes that worse.
    bool right_after_login() const { return right_after_login_; }

private:
    std::string operation_;
    long code_;
    FailureCause cause_;
    std::string detail_;
    bool right_after_login_;
};

}  // namespace tavrin
