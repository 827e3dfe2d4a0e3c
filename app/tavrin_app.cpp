#include "app/tavrin_app.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>

#include <wx/wx.h>

#include "app/main_window.h"
#include "app/window_hooks.h"
#include "bridge/client_notices.h"
#include "bridge/command_failure.h"
#include "autoreply/auto_reply.h"
#include "broadcast/broadcast.h"
#include "broadcast/message_file.h"

namespace tavrin {
namespace {

// How long exit waits for the workers (the dispatch loop, a broadcast) to
// wind down before the process leaves without them: the exit's own half
// second has gone by already, and the whole must stay within a second.
constexpr std::chrono::milliseconds kWorkerGrace{400};

// A failure inside a click handler: the command's button names it in the log.
void report_failure(const wxEvent& event, const std::exception& failure)
{
    for (wxButton* button : {but1, but2, but3}) {
        if (button && event.GetEventObject() == button) {
            report_command_failure(std::string(button->GetLabel().utf8_str()), failure);
            return;
        }
    }
    std::cerr << "tavrin: command failed: " << failure.what() << std::endl;
}

class TavrinApp : public wxApp {
public:
    bool OnInit() override
    {
        // The base OnInit would parse a command line, and the program takes
        // none. Toolkit messages go to standard error, never to a dialog.
        delete wxLog::SetActiveTarget(new wxLogStderr);

        build_main_window();
        std::string fsxx;
        try {
            fsxx = read_message_file();
        } catch (const MessageFileError& e) {
            std::cerr << "tavrin: " << e.what() << std::endl;
            frame->Destroy();
            return false;
        }
        content->SetValue(wxString::FromUTF8(fsxx));
        attach_window_hooks();
        frame->Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& event) {
            detach_window_hooks();
            event.Skip();
        });
        frame->Show();
        return true;
    }

    int OnExit() override
    {
        detach_window_hooks();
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

}  // namespace

int run_tavrin(const char* argv0, ChatClient& client)
{
    install_chat_client(client);
    static LogNotices notices;
    client.set_notices(&notices);
    register_auto_reply();

    wxApp::SetInstance(new TavrinApp);
    int argc = 1;
    char* argv[] = {const_cast<char*>(argv0), nullptr};
    int status = wxEntry(argc, argv);
    return status == 0 ? 0 : 1;
}

}  // namespace tavrin
