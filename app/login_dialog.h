// The login prompt of the window: a dialog with the QR code to scan.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "chat/login_prompt.h"
#include "chat/qr_code.h"

class wxDialog;

namespace tavrin {

// Shows the code in a dialog over the main window. The program logs in on
// the commands' own threads, never on the GUI thread: the dialog is shown
// modeless through the GUI thread while the caller waits in place, the
// window usable meanwhile. The dialog stays up while the session starts and
// the contacts load, and says so. Cancel, or closing the dialog, fails the
// login.
class LoginDialogPrompt : public LoginPrompt {
public:
    void present(const std::function<void()>& wait) override;
    void show_code(const std::string& url) override;
    void scanned() override;
    void loading() override;
    bool cancelled() override { return cancelled_; }

private:
    void open_dialog();
    void close_dialog();
    void refresh();

    enum class Stage { Scan, Confirm, Loading };

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;  // guards what the dialog draws
    QrModules modules_;
    Stage stage_ = Stage::Scan;
    wxDialog* dialog_ = nullptr;  // GUI thread only
    int dialog_login_ = 0;        // GUI thread only: which login dialog_ shows
    std::atomic<int> logins_{0};
};

}  // namespace tavrin
