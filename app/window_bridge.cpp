#include "app/window_bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <wx/evtloop.h>

#include "app/log_display_form.h"
#include "app/main_window.h"
#include "bridge/window_bridge.h"

namespace tavrin {
namespace {

// Writes made off the GUI thread wait here until the GUI thread applies
// them; a write made on the GUI thread first applies what is waiting, so
// the log shows every write in the order it was made.
std::mutex pending_mutex;
std::deque<LogWrite> pending;
std::atomic<bool> attached{false};

void apply(const LogWrite& write)
{
    if (!attached || !content)
        return;
    const wxString text = wxString::FromUTF8(write.text);
    if (write.replace)
        content->SetValue(text);
    else
        content->AppendText(text);
}

void apply_pending()
{
    std::deque<LogWrite> ready;
    {
        std::lock_guard lock(pending_mutex);
        ready.swap(pending);
    }
    for (const LogWrite& write : ready)
        apply(write);
}

void write_log(const LogWrite& write)
{
    // The display form is made by the writer, so that a long text costs the
    // GUI thread no more than a short one.
    LogWrite shown{write.replace, log_display_form(write.text)};
    if (wxIsMainThread()) {
        apply_pending();
        apply(shown);
        return;
    }
    {
        std::lock_guard lock(pending_mutex);
        pending.push_back(std::move(shown));
    }
    if (wxTheApp)
        wxTheApp->CallAfter([] { apply_pending(); });
}

// On the GUI thread the window repaints and takes the log writes of other
// threads, but user input waits until the pause is over.
void pause_window()
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(500);
    // The active loop is the GUI thread's to ask for: on another thread
    // the question itself is a race with the GUI thread.
    wxEventLoopBase* loop = wxIsMainThread() ? wxEventLoopBase::GetActive() : nullptr;
    if (!loop) {
        // A worker's pause, which exit cuts short.
        plain_pause(std::chrono::milliseconds(500));
        return;
    }
    while (clock::now() < end) {
        loop->YieldFor(wxEVT_CATEGORY_UI | wxEVT_CATEGORY_THREAD);
        std::this_thread::sleep_for(std::min<clock::duration>(std::chrono::milliseconds(10), end - clock::now()));
    }
}

void on_gui_thread(std::function<void()> job)
{
    if (wxIsMainThread())
        job();
    else if (wxTheApp)
        wxTheApp->CallAfter(std::move(job));
}

void enable_auto_reply(bool enabled)
{
    on_gui_thread([enabled] {
        if (attached && but1)
            but1->Enable(enabled);
    });
}

void enable_broadcasts(bool enabled)
{
    on_gui_thread([enabled] {
        for (wxButton* button : {but2, but3})
            if (attached && button)
                button->Enable(enabled);
    });
}

}  // namespace

void attach_window_bridge()
{
    attached = true;
    install_window_bridge({write_log, pause_window, enable_auto_reply, enable_broadcasts});
}

void detach_window_bridge()
{
    attached = false;
    install_window_bridge({});
}

}  // namespace tavrin
