#include "app/window_bridge.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <wx/evtloop.h>

#include "app/log_bound.h"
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
// The GUI thread is in a pause of its own (exit's): writes wait behind it.
bool gui_paused = false;

void apply(const LogWrite& write)
{
    if (!attached || !content)
        return;
    const wxString text = wxString::FromUTF8(write.text);
    if (write.replace)
        content->SetValue(text);
    else
        content->AppendText(text);
    keep_log_within_bound(*content);
}

void apply_pending()
{
    if (gui_paused)
        return;
    std::deque<LogWrite> ready;
    {
        std::lock_guard lock(pending_mutex);
        ready.swap(pending);
    }
    // While the toolkit lays out a long log, the writes of other threads
    // pile up here; only those that will still show are handed over.
    const WritesThatShow show = writes_that_show(ready);
    if (show.clear && attached && content)
        content->Clear();
    for (std::size_t i = show.first; i < ready.size(); ++i)
        apply(ready[i]);
}

void write_log(const LogWrite& write)
{
    // The display form is made by the writer, so that a long text costs the
    // GUI thread no more than a short one.
    LogWrite shown{write.replace, log_display_form(write.text)};
    if (wxIsMainThread() && !gui_paused) {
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

// Keeps user input from the window while the GUI thread pauses: a click or
// a key then does nothing at all. The log's own change events count as
// input to the toolkit, but the program makes them.
class InputHeld : public wxEventFilter {
public:
    int FilterEvent(wxEvent& event) override
    {
        const bool input = event.GetEventCategory() == wxEVT_CATEGORY_USER_INPUT && event.GetEventType() != wxEVT_TEXT;
        return input ? Event_Processed : Event_Skip;
    }
};

// On the GUI thread the window repaints, but takes no user input, and the
// log writes of other threads wait, until the pause is over: exit's own line
// stays the last. The loop is turned one step at a time rather than yielded
// to: a yield runs until the toolkit has nothing left to do, and after a
// flood of log text that is seconds of layout, which would hold up 退出 with
// it.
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
    InputHeld held;
    wxEvtHandler::AddFilter(&held);
    gui_paused = true;
    for (auto now = clock::now(); now < end; now = clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        loop->DispatchTimeout(static_cast<unsigned long>(left.count()));
    }
    gui_paused = false;
    wxEvtHandler::RemoveFilter(&held);
    // Once the command that paused is done, what waited shows; after exit's
    // pause the window is gone by then and it is dropped.
    if (wxTheApp)
        wxTheApp->CallAfter([] { apply_pending(); });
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
