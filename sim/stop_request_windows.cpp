#include "sim/stop_request.h"

#include <windows.h>

namespace tavrin::sim {
namespace {

HANDLE stop_asked = nullptr;

// Runs on a thread of the system's own. The process ends once it returns
// from a closing console or session, so it waits a moment for the service
// to stop first.
BOOL WINAPI on_console_event(DWORD event)
{
    SetEvent(stop_asked);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(2000);
    return TRUE;
}

}  // namespace

void hold_stop_requests()
{
    stop_asked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_stop_request()
{
    WaitForSingleObject(stop_asked, INFINITE);
}

}  // namespace tavrin::sim
