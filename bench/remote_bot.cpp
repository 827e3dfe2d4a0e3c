// The program exactly as tavrin-bot assembles it, with its client pointed at
// the origin in TAVRIN_BENCH_ORIGIN (a tavrin-sim process on loopback), so
// that the program's memory can be measured without a service inside it.
//
// With TAVRIN_BENCH_LOG_REPORT=FILE it also writes the log's length to FILE
// once a second ("characters lines", as the text control counts them), for
// the soak benchmark to watch the log's bound.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <wx/wx.h>

#include "app/login_dialog.h"
#include "app/main_window.h"
#include "app/tavrin_app.h"
#include "chat/web/web_chat_client.h"

namespace {

std::string log_report;

void report_log_length()
{
    if (!tavrin::content)
        return;
    const std::string temp = log_report + ".tmp";
    if (FILE* f = std::fopen(temp.c_str(), "w")) {
        std::fprintf(f, "%ld %d\n", tavrin::content->GetLastPosition(), tavrin::content->GetNumberOfLines());
        std::fclose(f);
        std::rename(temp.c_str(), log_report.c_str());
    }
}

// Starts the report's timer once the window is shown.
class LogReporter : public wxEventFilter {
public:
    int FilterEvent(wxEvent& event) override
    {
        if (!timer_ && event.GetEventType() == wxEVT_SHOW && tavrin::frame && event.GetEventObject() == tavrin::frame) {
            timer_ = new wxTimer();
            timer_->Bind(wxEVT_TIMER, [](wxTimerEvent&) { report_log_length(); });
            timer_->Start(1000);
        }
        return Event_Skip;
    }

private:
    wxTimer* timer_ = nullptr;
};

}  // namespace

int main(int, char** argv)
{
    const char* origin = std::getenv("TAVRIN_BENCH_ORIGIN");
    if (!origin || std::string(origin).rfind("http://127.0.0.1:", 0) != 0) {
        std::cerr << "bench-remote-bot: set TAVRIN_BENCH_ORIGIN to http://127.0.0.1:PORT" << std::endl;
        return 2;
    }
    static LogReporter reporter;
    if (const char* report = std::getenv("TAVRIN_BENCH_LOG_REPORT")) {
        log_report = report;
        wxEvtHandler::AddFilter(&reporter);
    }
    static tavrin::LoginDialogPrompt prompt;
    static const std::string where = origin;
    static tavrin::WebChatClient client(where, prompt);
    return tavrin::run_tavrin(argv[0], client);
}
