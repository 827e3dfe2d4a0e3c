// Login: a kept login tried first when allowed; otherwise a fresh login in
// one prompt: the phone asked to confirm (a push login) where the kept state
// still allows it, else or then the QR code (qr_login), the login page's
// tokens (login_page), then the start of the session (webwxinit,
// webwxstatusnotify, the contacts) and the state kept for next time. A
// fresh login does all of it inside the prompt, so that the prompt stays up
// (and painted) until the account is ready, and a cancel ends it at once
// wherever it stands. One login is shared by every caller, never a second
// QR code.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chat/login_prompt.h"
#include "chat/web/contacts.h"
#include "chat/web/kept_login_state.h"
#include "chat/web/login_requests.h"
#include "chat/web/session.h"

namespace tavrin::web {

class WebLogin {
public:
    // `contacts` fetches the contact list and the groups before the login is made live.
    WebLogin(SessionCore& core, LoginPrompt& prompt, WebContacts& contacts)
        : core_(core), prompt_(prompt), contacts_(contacts)
    {
    }

    void login(bool reuse_session);

private:
    struct LoginAttempt {
        bool done = false;
        std::optional<ChatError> error;
    };

    enum class KeptOutcome { Live, Refused };

    void run_login(bool reuse_session);
    KeptOutcome try_kept_login(const KeptLoginState& kept);
    // `push_from`: a kept state to ask the phone with first.
    void fresh_login(const std::optional<KeptLoginState>& push_from);
    void start_session(LoginRequests& requests, const std::string& redirect);
    InitAnswer webwxinit(const char* op, const Session& s);
    // `between_steps` runs before each request after webwxinit: a fresh
    // login's cancel check.
    void finish_login(Session s, const InitAnswer& init, const std::function<void()>& between_steps);

    SessionCore& core_;
    LoginPrompt& prompt_;
    WebContacts& contacts_;

    std::mutex login_mutex_;
    std::condition_variable login_cv_;
    std::shared_ptr<LoginAttempt> attempt_;
};

}  // namespace tavrin::web
