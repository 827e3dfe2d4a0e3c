// How a fresh login asks the user to confirm it: on the phone alone (a push
// login), or by scanning the QR code.
//
// The client does the waiting (the long polls); the prompt decides how the
// user sees it. One prompt serves one login from start to end: a push login
// that fails turns into the QR login in the same prompt. The window's prompt is a dialog shown through the GUI thread
// while the login waits on a thread of its own; tests use one that records.
#pragma once

#include <functional>
#include <string>

namespace tavrin {

class LoginPrompt {
public:
    virtual ~LoginPrompt() = default;

    // Shows the prompt for as long as `wait` runs and returns when it
    // returns, rethrowing what it threw. `wait` blocks on the service (the
    // scan, then the start of the session and the contacts) and calls the
    // members below from whatever thread it runs on.
    virtual void present(const std::function<void()>& wait) = 0;

    // The phone was asked to confirm this login: say so, without a code.
    virtual void confirm_on_phone() = 0;

    // Show a (new) code that encodes `url`; after confirm_on_phone, the
    // prompt turns into the QR prompt in place.
    virtual void show_code(const std::string& url) = 0;

    // The phone scanned the code; the user has still to confirm there.
    virtual void scanned() = 0;

    // The login was confirmed on the phone; the session starts and the
    // contacts load, which may take a while on a large account.
    virtual void loading() = 0;

    // True once the user cancelled or closed the prompt; the login must fail.
    virtual bool cancelled() = 0;
};

// Runs `wait` in place and never cancels: for tests and headless use.
class InlineLoginPrompt : public LoginPrompt {
public:
    void present(const std::function<void()>& wait) override { wait(); }
    void confirm_on_phone() override {}
    void show_code(const std::string&) override {}
    void scanned() override {}
    void loading() override {}
    bool cancelled() override { return false; }
};

}  // namespace tavrin
