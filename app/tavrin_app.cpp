#include "app/tavrin_app.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include <wx/wx.h>

#include "app/log_display_form.h"
#include "app/main_window.h"
#include "app/standard_streams.h"
#include "app/window_bridge.h"
#include "bridge/client_notices.h"
#include "bridge/command_failure.h"
#include "chat/trace_form.h"
#include "bridge/window_bridge.h"
#include "autoreply/auto_reply.h"
#include "broadcast/broadcast.h"
#include "broadcast/broadcast_record.h"
#include "broadcast/message_file.h"
#include "chat/web/web_chat_client.h"
#include "files/folder_lock.h"
#include "files/private_file.h"

namespace tavrin {
namespace {

// How long exit waits for the workers (the dispatch loop, a broadcast) to
// wind down before the process leaves without them: the exit's own half
// second has gone by already, and the whole must stay within a second.
constexpr std::chrono::milliseconds kWorkerGrace{400};

// What the log says at start beside the message file's text: why the
// working folder could not be locked, or nothing.
std::string folder_lock_line;

// A failure inside a click handler: the command's button names it in the log.
void report_failure(const wxEvent& event, const std::exception& failure)
{
    for (wxButton* button : {but1, but2, but3}) {
        if (button && event.GetEventObject() == button) {
            report_command_failure(std::string(button->GetLabel().utf8_str()), failure);
            return;
        }
    }
    std::cerr << "tavrin: command failed: " << trace_form(failure.what()) << std::endl;
}

class TavrinApp : public wxApp {
public:
    bool OnInit() override
    {
        // The base OnInit would parse a command line, and the program takes
        // none.
        build_main_window();
        // fsxx: the message file's text, which the log opens with.
        std::string fsxx;
        try {
            fsxx = read_message_file();
        } catch (const MessageFileError& e) {
            std::cerr << "tavrin: " << e.what() << std::endl;
            frame->Destroy();
            return false;
        }
        content->SetValue(wxString::FromUTF8(log_display_form(fsxx)));
        attach_window_bridge();
        if (!folder_lock_line.empty())
            append_log(folder_lock_line);
        frame->Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& event) {
            detach_window_bridge();
            // The loop would end once the frame is deleted, which the toolkit
            // does when it is idle; after a flood of log text it is busy
            // laying that out for seconds. The window is going: nothing of
            // that layout matters any more.
            wxTheApp->ExitMainLoop();
            event.Skip();
        });
        // Only once the window has been painted: setting the client up loads
        // the network stack and TLS, which cost as much as the window itself,
        // and would hold the window back even from a thread of its own.
        panel->Bind(wxEVT_PAINT, [](wxPaintEvent& event) {
            event.Skip();
            static bool prepared = false;
            if (!prepared) {
                prepared = true;
                wxTheApp->CallAfter([] { chat_client().prepare(); });
            }
        });
        frame->Show();
        return true;
    }

    int OnExit() override
    {
        detach_window_bridge();
        // Both are told at once (they share the client's stop); the second
        // waits for what the first left of the grace.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + kWorkerGrace;
        const bool broadcast_ended = stop_broadcast(kWorkerGrace);
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const bool dispatch_ended = stop_auto_reply(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        if (!broadcast_ended || !dispatch_ended) {
            // A worker is stuck in a request: leave without it rather than
            // keep a closed program alive.
            std::cout.flush();
            std::cerr.flush();
            std::_Exit(0);
        }
        return wxApp::OnExit();
    }

    // A failure inside a click handler ends that command only: one line on
    // standard error, one in the log, and the window goes on.
    void CallEventHandler(wxEvtHandler* handler, wxEventFunctor& functor, wxEvent& event) const override
    {
        try {
            wxApp::CallEventHandler(handler, functor, event);
        } catch (const std::exception& e) {
            report_failure(event, e);
        } catch (...) {
            report_failure(event, std::runtime_error("unknown failure"));
        }
    }
};

// Why the toolkit could not start, which is nearly always the display.
std::string no_display_reason()
{
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland))
        return "DISPLAY is not set";
    if (display && *display)
        return std::string("DISPLAY ") + display + " cannot be opened";
    return std::string("WAYLAND_DISPLAY ") + wayland + " cannot be opened";
}

bool toolkit_started = false;

// Why the folder's lock cannot be had, as the log says it.
std::string lock_problem_words(FolderLock::Problem problem)
{
    using Problem = FolderLock::Problem;
    switch (problem) {
    case Problem::ReadOnly: return "文件夹只读";
    case Problem::OtherUsersFile: return "锁文件属于其他用户";
    case Problem::NotAPlainFile: return "锁文件不是普通文件";
    case Problem::NoLocking: return "文件系统不支持加锁";
    case Problem::None:
    case Problem::Other: break;
    }
    return "无法创建锁文件";
}

// One copy of the program per working folder, held until the process ends:
// a second copy would keep the broadcast record from its own memory and
// send to friends the first has reached. False, told on standard error and
// in a message box, when another copy runs here; nothing else is touched
// then. A lock that cannot be had is told in the log once the window shows:
// a second copy started meanwhile would not be noticed.
bool hold_working_folder()
{
    static FolderLock lock;
    switch (lock.state()) {
    case FolderLock::State::Held:
        // A copy killed while it wrote may have left its temporary file, the
        // tokens of a login among them; no other copy can be writing now.
        remove_leftover_copies(kKeptLoginFile);
        remove_leftover_copies(kBroadcastRecordFile);
        remove_leftover_copies(kFolderLockFile);
        return true;
    case FolderLock::State::HeldElsewhere:
        std::cerr << "tavrin: another copy of the program runs in this folder already; this one ends" << std::endl;
        wxMessageBox(wxString::FromUTF8("Tavrin 已在此文件夹中运行"), wxString::FromUTF8(kWindowTitle),
                     wxOK | wxICON_INFORMATION);
        return false;
    case FolderLock::State::Unavailable:
        break;
    }
    // A folder where not even the lock can be made keeps nothing else
    // either; the program still serves there.
    std::cerr << "tavrin: cannot lock the working folder (" << lock.why()
              << "); a second copy started here would not be noticed" << std::endl;
    folder_lock_line = "\n 无法锁定工作文件夹：" + lock_problem_words(lock.problem());
    return true;
}

// What the toolkit's own entry does once it has started: OnInit, the main
// loop, OnExit; OnExit is not called when OnInit failed.
int run_main_loop()
{
    try {
        if (!wxTheApp->CallOnInit())
            return 1;
        struct CallOnExit {
            ~CallOnExit() { wxTheApp->OnExit(); }
        } on_exit;
        return wxTheApp->OnRun();
    } catch (...) {
        wxTheApp->OnUnhandledException();
        return 1;
    }
}

}  // namespace

bool start_toolkit(const char* argv0)
{
    if (toolkit_started)
        return true;
    write_standard_streams_as_bytes();
    // The toolkit keeps these for the life of the process.
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(argv0), nullptr};

    wxApp::SetInstance(new TavrinApp);
    // Toolkit messages go to standard error, never to a dialog: without a
    // display, the dialog that reports the missing display is itself a fatal
    // toolkit error.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    bool started = false;
    {
        // The toolkit's own words for a missing display would be a second,
        // vaguer line beside ours.
        wxLogNull quiet;
        started = wxEntryStart(argc, argv);
    }
    if (!started) {
        std::cerr << "tavrin: no display to show the window on (" << no_display_reason() << ")" << std::endl;
        return false;
    }
    // Once started, the toolkit has put a target of dialogs in place.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    toolkit_started = true;
    return true;
}

int run_tavrin(const char* argv0, ChatClient& client)
{
    install_chat_client(client);
    static LogNotices notices;
    client.set_notices(&notices);
    register_auto_reply();
    if (!start_toolkit(argv0))
        return 1;
    if (!hold_working_folder()) {
        wxEntryCleanup();
        toolkit_started = false;
        return 1;
    }
    const int status = run_main_loop();
    wxEntryCleanup();
    toolkit_started = false;
    return status == 0 ? 0 : 1;
}

}  // namespace tavrin
