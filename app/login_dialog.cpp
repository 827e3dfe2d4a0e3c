#include "app/login_dialog.h"

#include <algorithm>
#include <stdexcept>

#include <wx/dcbuffer.h>
#include <wx/display.h>
#include <wx/wx.h>

#include "app/main_window.h"

namespace tavrin {
namespace {

constexpr int kModulePixels = 6;  // large enough for a phone to read off a screen
constexpr int kQuietModules = 4;

const char* const kOpeningTitle = "登录";
const char* const kScanTitle = "扫码登录";
const char* const kPhoneTitle = "确认登录";
// Until the service has said how this login goes (the phone asked, or a
// code to scan), which on a slow service takes half a minute.
const char* const kAsking = "正在请求登录…";
const char* const kAskOnPhone = "请在手机上确认登录";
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
        SetMinSize(FromDIP(wxSize(side, side)));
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
        stage_ = Stage::Opening;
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
    auto* dialog = new wxDialog(frame, wxID_ANY, wxString::FromUTF8(kScanTitle), wxDefaultPosition, wxDefaultSize,
                                wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU);
    dialog->SetName("login");
    auto* code = new CodePanel(dialog, mutex_, modules_);
    code->SetName("code");
    auto* status = new wxStaticText(dialog, wxID_ANY, wxString::FromUTF8(kAskToScan), wxDefaultPosition,
                                    wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
    status->SetName("status");
    auto* cancel = new wxButton(dialog, wxID_CANCEL, wxString::FromUTF8("取消"));
    auto* column = new wxBoxSizer(wxVERTICAL);
    const int border = dialog->FromDIP(10);
    column->Add(code, 1, wxEXPAND | wxALL, border);
    column->Add(status, 0, wxEXPAND | wxLEFT | wxRIGHT, border);
    column->Add(cancel, 0, wxALIGN_CENTRE | wxALL, border);
    dialog->SetSizerAndFit(column);
    code_shown_ = true;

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
    // Until the client says what it asks for, neither a code nor the words
    // of a scan: a push login must not open with them.
    show_stage(Stage::Opening);
    dialog->Show();
}

// Beside the window where the screen has room for it (right, left, below,
// above), else just below the row of buttons: never over them, so that 退出
// and the others stay in reach while the dialog is up.
void LoginDialogPrompt::place_dialog()
{
    if (!dialog_ || !frame)
        return;
    const wxRect window = frame->GetScreenRect();
    const int index = wxDisplay::GetFromWindow(frame);
    const wxRect screen = wxDisplay(index == wxNOT_FOUND ? 0 : static_cast<unsigned>(index)).GetClientArea();
    const wxSize size = dialog_->GetSize();
    const int gap = dialog_->FromDIP(8);
    const int middle_y = window.y + (window.height - size.y) / 2;
    const int middle_x = window.x + (window.width - size.x) / 2;
    const wxPoint beside[] = {
        {window.GetRight() + 1 + gap, middle_y},
        {window.x - gap - size.x, middle_y},
        {middle_x, window.GetBottom() + 1 + gap},
        {middle_x, window.y - gap - size.y},
    };
    for (wxPoint at : beside) {
        at.y = std::clamp(at.y, screen.y, std::max(screen.y, screen.GetBottom() + 1 - size.y));
        at.x = std::clamp(at.x, screen.x, std::max(screen.x, screen.GetRight() + 1 - size.x));
        if (!wxRect(at, size).Intersects(window) && screen.Contains(wxRect(at, size))) {
            dialog_->Move(at);
            return;
        }
    }
    // The row as laid out, with the room the sizer gives each button.
    wxRect buttons = but1 ? but1->GetScreenRect() : window;
    for (wxButton* b : {but2, but3, but4})
        if (b)
            buttons.Union(b->GetScreenRect());
    if (wxSizerItem* row = (vBox && sBox && panel) ? vBox->GetItem(sBox) : nullptr) {
        wxRect slot = row->GetRect();
        slot.Inflate(0, row->GetBorder());
        buttons.Union(wxRect(panel->ClientToScreen(slot.GetPosition()), slot.GetSize()));
    }
    wxPoint at(middle_x, buttons.GetBottom() + 1 + gap);
    at.x = std::clamp(at.x, screen.x, std::max(screen.x, screen.GetRight() + 1 - size.x));
    dialog_->Move(at);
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
        show_stage(stage);
    });
}

void LoginDialogPrompt::show_stage(Stage stage)
{
    const char* words = "";
    switch (stage) {
    case Stage::Opening: words = kAsking; break;
    case Stage::Phone: words = kAskOnPhone; break;
    case Stage::Scan: words = kAskToScan; break;
    case Stage::Confirm: words = kAskToConfirm; break;
    case Stage::Loading: words = kLoading; break;
    }
    if (auto* status = dynamic_cast<wxStaticText*>(dialog_->FindWindow("status"))) {
        status->SetLabel(wxString::FromUTF8(words));
        status->InvalidateBestSize();  // not done by the label itself, which keeps its size
    }
    // A push login shows no code; the QR login that follows it shows one
    // in the same dialog. Whatever the login shows last stays while the
    // contacts load.
    const bool code_shown = stage == Stage::Phone || stage == Stage::Opening ? false
                            : stage == Stage::Loading                       ? code_shown_
                                                                            : true;
    const char* title = stage == Stage::Opening ? kOpeningTitle : code_shown ? kScanTitle : kPhoneTitle;
    dialog_->SetTitle(wxString::FromUTF8(title));
    // Without the code the words set the dialog's width.
    const bool refit = code_shown != code_shown_ || !code_shown;
    if (code_shown != code_shown_) {
        code_shown_ = code_shown;
        if (wxWindow* code = dialog_->FindWindow("code"))
            code->Show(code_shown);
    }
    if (refit) {
        dialog_->GetSizer()->SetSizeHints(dialog_);
        dialog_->Fit();
        place_dialog();
    }
    dialog_->Layout();
    dialog_->Refresh();
}

void LoginDialogPrompt::confirm_on_phone()
{
    {
        std::lock_guard lock(mutex_);
        modules_.clear();
        stage_ = Stage::Phone;
    }
    refresh();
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
