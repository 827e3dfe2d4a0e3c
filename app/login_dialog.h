// The login prompt of the window: a dialog that asks to confirm on the phone
// (a push login), or shows the QR code to scan.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "chat/login_prompt.h"
#include "chat/qr_code.h"

class wxDialog;

namespace tavrin {

// Shows the prompt in a dialog beside the main window, never over its
// buttons. The program logs in on the commands' own threads, never on the
// GUI thread: the dialog is shown modeless through the GUI thread while the
// caller waits in place, the window usable meanwhile (退出 included). While
// the login's first request is on its way it says "正在请求登录…", without a
// code; then what the login asks for. A push login that fails turns the
// dialog into the QR dialog in place. The dialog stays up while the session
// starts and the contacts load, and says so. Cancel, or closing the dialog,
// fails the login at once.
class LoginDialogPrompt : public LoginPrompt {
public:
    void present(const std::function<void()>& wait) override;
    void confirm_on_phone() override;
    void show_code(const std::string& url) override;
    void scanned() override;
    void loading() override;
    bool cancelled() override { return cancelled_; }

private:
    void open_dialog();
    void close_dialog();
    // Opening: the login's first request is on its way, nothing asked yet.
    // Phone: a push login waits, no code.
    enum class Stage { Opening, Phone, Scan, Confirm, Loading };

    void refresh();
    // GUI thread only, with the dialog up: its title, words and code.
    void show_stage(Stage stage);
    void place_dialog();

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;  // guards what the dialog draws
    QrModules modules_;
    Stage stage_ = Stage::Opening;
    bool code_shown_ = true;      // GUI thread only: the dialog's layout
    wxDialog* dialog_ = nullptr;  // GUI thread only
    int dialog_login_ = 0;        // GUI thread only: which login dialog_ shows
    std::atomic<int> logins_{0};
};

}  // namespace tavrin
