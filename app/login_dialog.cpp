#include "app/login_dialog.h"

#include <stdexcept>

#include <wx/dcbuffer.h>
#include <wx/wx.h>

#include "app/main_window.h"

namespace tavrin {
namespace {

constexpr int kModulePixels = 6;  // large enough for a phone to read off a screen
constexpr int kQuietModules = 4;

const char* const kAskToScan = "请用手机扫描二维码登录";
const char* const kAskToConfirm = "已扫描，请在手机上确认登录";
const char* const kLoading = "已确认，正在加载联系人…";

// Paints the modules dark on light, with the quiet zone a reader needs.
class CodePanel : public wxPanel {
public:
    CodePanel(wxWindow* parent, std::mutex& mutex, const QrModules& modules)
        : wxPanel(parent, wxID_ANY), mutex_(mutex), modules_(modules)
    {
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        const int side = (41 + 2 * kQuietModules) * kModulePixels;
        SetMinSize(wxSize(side, side));
        Bind(wxEVT_PAINT, &CodePanel::on_paint, this);
    }

private:
    void on_paint(wxPaintEvent&)
    {
        wxAutoBufferedPaintDC dc(this);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        std::lock_guard lock(mutex_);
        const int count = static_cast<int>(modules_.size());
        if (count == 0)
            return;
        const wxSize size = GetClientSize();
        const int module = std::max(1, std::min(size.x, size.y) / (count + 2 * kQuietModules));
        const int left = (size.x - module * count) / 2;
        const int top = (size.y - module * count) / 2;
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(*wxBLACK_BRUSH);
        for (int row = 0; row < count; ++row)
            for (int col = 0; col < count; ++col)
                if (modules_[row][col])
                    dc.DrawRectangle(left + col * module, top + row * module, module, module);
    }

    std::mutex& mutex_;
    const QrModules& modules_;
};

void run_on_gui_thread(std::function<void()> job)
{
    if (wxIsMainThread())
        job();
    else if (wxTheApp)
        wxTheApp->CallAfter(std::move(job));
}

}  // namespace

void LoginDialogPrompt::present(const std::function<void()>& wait)
{
    // The wait would hold the very thread that paints the dialog.
    if (wxIsMainThread())
        throw std::logic_error("a login waits on a thread of its own, never on the GUI thread");
    cancelled_ = false;
    {
        std::lock_guard lock(mutex_);
        modules_.clear();
        stage_ = Stage::Scan;
    }
    // Both hops go through the GUI thread's queue in order; the number keeps
    // a late close from taking the dialog of a later login.
    const int login = ++logins_;
    run_on_gui_thread([this, login] {
        open_dialog();
        if (dialog_)
            dialog_login_ = login;
    });
    // However the wait ends (done, cancelled, failed, or the program
    // stopping the client for exit), the dialog goes.
    struct CloseAtEnd {
        LoginDialogPrompt* prompt;
        int login;
        ~CloseAtEnd()
        {
            run_on_gui_thread([p = prompt, n = login] {
                if (p->dialog_ && p->dialog_login_ == n)
                    p->close_dialog();
            });
        }
    } close_at_end{this, login};
    wait();
}

void LoginDialogPrompt::open_dialog()
{
    // The window may be on its way out (退出 was clicked while a login
    // started): no dialog on a frame being destroyed.
    if (dialog_ || !frame || frame->IsBeingDeleted())
        return;
    auto* dialog = new wxDialog(frame, wxID_ANY, wxString::FromUTF8("扫码登录"), wxDefaultPosition, wxDefaultSize,
                                wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU);
    auto* code = new CodePanel(dialog, mutex_, modules_);
    auto* status = new wxStaticText(dialog, wxID_ANY, wxString::FromUTF8(kAskToScan), wxDefaultPosition,
                                    wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    status->SetName("status");
    auto* cancel = new wxButton(dialog, wxID_CANCEL, wxString::FromUTF8("取消"));
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(code, 1, wxEXPAND | wxALL, 10);
    column->Add(status, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    column->Add(cancel, 0, wxALIGN_CENTRE | wxALL, 10);
    dialog->SetSizerAndFit(column);
    dialog->CentreOnParent();

    // The dialog goes at the end of present(), which the cancel now brings
    // about; until then it only hides.
    auto user_cancels = [this] {
        cancelled_ = true;
        if (dialog_)
            dialog_->Hide();
    };
    dialog->Bind(wxEVT_CLOSE_WINDOW, [user_cancels](wxCloseEvent&) { user_cancels(); });
    // The frame takes its dialog along when it goes at exit: forget it then,
    // so that no later step of the login reaches a destroyed window.
    dialog->Bind(wxEVT_DESTROY, [this, dialog](wxWindowDestroyEvent& e) {
        if (e.GetEventObject() == dialog && dialog_ == dialog)
            dialog_ = nullptr;
        e.Skip();
    });
    cancel->Bind(wxEVT_BUTTON, [user_cancels](wxCommandEvent&) { user_cancels(); });
    dialog_ = dialog;
    dialog->Show();
}

void LoginDialogPrompt::close_dialog()
{
    if (!dialog_)
        return;
    wxDialog* dialog = dialog_;
    dialog_ = nullptr;
    dialog->Destroy();
}

void LoginDialogPrompt::refresh()
{
    run_on_gui_thread([this] {
        if (!dialog_)
            return;
        Stage stage;
        {
            std::lock_guard lock(mutex_);
            stage = stage_;
        }
        const char* words = stage == Stage::Loading ? kLoading : stage == Stage::Confirm ? kAskToConfirm : kAskToScan;
        if (auto* status = dynamic_cast<wxStaticText*>(dialog_->FindWindow("status")))
            status->SetLabel(wxString::FromUTF8(words));
        dialog_->Layout();
        dialog_->Refresh();
    });
}

void LoginDialogPrompt::show_code(const std::string& url)
{
    QrModules modules = qr_modules(url);
    {
        std::lock_guard lock(mutex_);
        modules_ = std::move(modules);
        stage_ = Stage::Scan;
    }
    refresh();
}

void LoginDialogPrompt::scanned()
{
    {
        std::lock_guard lock(mutex_);
        stage_ = Stage::Confirm;
    }
    refresh();
}

void LoginDialogPrompt::loading()
{
    {
        std::lock_guard lock(mutex_);
        stage_ = Stage::Loading;
    }
    refresh();
}

}  // namespace tavrin
