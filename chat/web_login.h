// Login: a kept login tried first when allowed, otherwise the QR code
// (jslogin, the scan's long poll, the login page's tokens), then the start of
// the session (webwxinit, webwxstatusnotify, the contacts) and the state kept
// for next time. One login is shared by every caller, never a second QR code.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chat/kept_login_state.h"
#include "chat/login_prompt.h"
#include "chat/web_contacts.h"
#include "chat/web_session.h"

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

    void run_login(bool reuse_session);
    bool try_kept_login(const KeptLoginState& kept);
    void fresh_login();
    std::string wait_for_scan();
    void draw_code(const std::string& url);
    InitAnswer webwxinit(const char* op, const Session& s);
    void finish_login(Session s, const InitAnswer& init);
    void keep_state(const Session& s, const std::string& own);

    SessionCore& core_;
    LoginPrompt& prompt_;
    WebContacts& contacts_;

    std::mutex login_mutex_;
    std::condition_variable login_cv_;
    std::shared_ptr<LoginAttempt> attempt_;
};

}  // namespace tavrin::web
