// Login: a kept login tried first when allowed, otherwise the QR code
// (jslogin, the scan's long poll, the login page's tokens, in desktop mode
// first and in web mode when that is refused), then the start of the session
// (webwxinit, webwxstatusnotify, the contacts) and the state kept for next
// time. A fresh login does all of it inside the prompt, so that the prompt
// stays up (and painted) until the account is ready. One login is shared by
// every caller, never a second QR code.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chat/web/kept_login_state.h"
#include "chat/login_prompt.h"
#include "chat/web/contacts.h"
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
    void fresh_login();
    void check_cancel();
    std::string wait_for_scan();
    void start_session(const std::string& redirect);
    LoginTokens login_page(const std::string& redirect, const Session& s);
    LoginTokens ask_login_page(const std::string& redirect, const Session& s, bool desktop);
    void draw_code(const std::string& url);
    InitAnswer webwxinit(const char* op, const Session& s);
    // `between_steps` runs before each request after webwxinit: a fresh
    // login's cancel check.
    void finish_login(Session s, const InitAnswer& init, const std::function<void()>& between_steps);
    void keep_state(const Session& s, const std::string& own);
    // The page the login's requests name as their Referer.
    std::string desktop_page() const;

    SessionCore& core_;
    LoginPrompt& prompt_;
    WebContacts& contacts_;

    std::mutex login_mutex_;
    std::condition_variable login_cv_;
    std::shared_ptr<LoginAttempt> attempt_;
};

}  // namespace tavrin::web
