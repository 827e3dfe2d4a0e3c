#include "app/window_hooks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <wx/evtloop.h>

#include "app/main_window.h"
#include "bridge/window_bridge.h"

namespace tavrin {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr const char* kShownNul = "\xE2\x90\x80";     // U+2400 "␀"
constexpr const char* kEllipsis = "\xE2\x80\xA6";     // U+2026 "…"

bool continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at `i`, or 0 when the byte there
// does not start one: overlong forms, surrogates and code points past
// U+10FFFF are not valid.
std::size_t sequence_length(const std::string& text, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    const std::size_t left = text.size() - i;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && continuation(at(i + 1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(at(i + 1)) || !continuation(at(i + 2)))
            return 0;
        if ((lead == 0xE0 && at(i + 1) < 0xA0) || (lead == 0xED && at(i + 1) > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(at(i + 1)) || !continuation(at(i + 2)) || !continuation(at(i + 3)))
            return 0;
        if ((lead == 0xF0 && at(i + 1) < 0x90) || (lead == 0xF4 && at(i + 1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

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

std::string log_display_form(const std::string& text)
{
    std::string shown;
    shown.reserve(std::min(text.size(), 4 * kMostLogCharacters + 3));
    std::size_t total = 0;        // characters shown
    std::size_t line_length = 0;  // characters shown of the current line
    bool cut = false;             // the rest of the current line is left out
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const bool line_end = c == '\n' || c == '\r';
        const std::size_t length = line_end ? 1 : sequence_length(text, i);
        const std::size_t next = i + (length == 0 ? 1 : length);
        if (line_end) {
            line_length = 0;
            cut = false;
        }
        if (cut) {
            i = next;
            continue;
        }
        if (total == kMostLogCharacters) {
            shown += kEllipsis;
            break;
        }
        if (!line_end && line_length == kLongestLogLine) {
            shown += kEllipsis;
            cut = true;
            i = next;
            continue;
        }
        if (c == '\0')
            shown += kShownNul;
        else if (length == 0)
            shown += kReplacement;
        else
            shown.append(text, i, length);
        ++total;
        if (!line_end)
            ++line_length;
        i = next;
    }
    return shown;
}

void attach_window_hooks()
{
    attached = true;
    install_window_hooks({write_log, pause_window, enable_auto_reply, enable_broadcasts});
}

void detach_window_hooks()
{
    attached = false;
    install_window_hooks({});
}

}  // namespace tavrin
