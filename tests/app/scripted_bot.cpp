// The real program around a scripted chat client, for the window tests.
//
//   scripted-bot SCRIPT.json CALLS.jsonl STATE.json
//
// SCRIPT says what the account holds (friends, groups, known, incoming) and
// which failures to raise. Every client call is appended to CALLS as it is
// made. STATE is rewritten whenever the window changes: the frame, the
// controls in their sizers, the log's text and the buttons' states, the login
// dialog's title, words, code and place while it is up, as the live window
// objects report them.
//
// With "log_flood": {"count": N, "text": T} in SCRIPT, a thread of its own
// writes "\n\n{i}:" and T to the log N times (i from 0) once the window is
// shown, as fast as the window bridge takes them, the way a broadcast's
// thread writes.
//
// With "origin" in SCRIPT the program runs instead around the real web client
// and the real login dialog, built for that origin (a simulated service, or a
// port where nothing listens), exactly as the demo assembles it; the script's
// other keys and CALLS are then unused, and the kept login is the working
// folder's.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <wx/wx.h>

#include "app/login_dialog.h"
#include "app/main_window.h"
#include "app/tavrin_app.h"
#include "bridge/window_bridge.h"
#include "chat/web/web_chat_client.h"
#include "tests/support/recording_chat_client.h"

namespace {

using nlohmann::json;
using tavrin::testing::Call;
using tavrin::testing::RecordingChatClient;

std::string calls_path;
std::string state_path;
bool log_changed = true;
std::chrono::steady_clock::time_point last_state_write;
std::mutex calls_mutex;
json log_flood;

void start_log_flood()
{
    if (!log_flood.is_object())
        return;
    const int count = log_flood.value("count", 0);
    const std::string text = log_flood.value("text", "");
    std::thread([count, text] {
        for (int i = 0; i < count; ++i)
            tavrin::append_log("\n\n" + std::to_string(i) + ":" + text);
    }).detach();
}

tavrin::Contact contact_from(const json& j)
{
    return {j.value("UserName", ""), j.value("NickName", ""), j.value("RemarkName", "")};
}

tavrin::MessageKind kind_from(const std::string& name)
{
    for (int k = 0; k <= static_cast<int>(tavrin::MessageKind::NOTE); ++k)
        if (name == tavrin::kind_name(static_cast<tavrin::MessageKind>(k)))
            return static_cast<tavrin::MessageKind>(k);
    return static_cast<tavrin::MessageKind>(99);  // a kind outside the ten
}

void load_script(RecordingChatClient& client, const std::string& path)
{
    json script = json::parse(std::ifstream(path));
    for (const json& c : script.value("friends", json::array()))
        client.friends.push_back(contact_from(c));
    for (const json& c : script.value("groups", json::array()))
        client.groups.push_back(contact_from(c));
    for (const json& c : script.value("known", json::array()))
        client.known[c.value("UserName", "")] = contact_from(c);
    for (const json& m : script.value("incoming", json::array())) {
        tavrin::ChatMessage msg;
        msg.MsgId = m.value("MsgId", "");
        msg.Type = kind_from(m.value("Type", "TEXT"));
        msg.FromUserName = m.value("FromUserName", "");
        msg.ToUserName = m.value("ToUserName", "");
        msg.Content = m.value("Content", "");
        msg.FileName = m.value("FileName", "");
        msg.ActualNickName = m.value("ActualNickName", "");
        msg.Text.UserName = m.value("TextUserName", "");
        msg.IsGroupChat = m.value("IsGroupChat", false);
        client.incoming.push_back(msg);
    }
    client.refuse_login = script.value("refuse_login", false);
    client.hold_loop_open = script.value("hold_loop_open", false);
    client.message_gap_ms = script.value("message_gap_ms", 0);
    const json refusals = script.value("refuse_sends_to", json::object());
    for (const auto& [user, ret] : refusals.items())
        client.refuse_sends_to[user] = ret.get<long>();
    if (script.contains("fail_on"))
        client.fail_on = std::make_pair(script["fail_on"][0].get<std::string>(), script["fail_on"][1].get<int>());
}

json sizer_item(wxSizerItem* item)
{
    return {{"proportion", item->GetProportion()},
            {"expand", (item->GetFlag() & wxEXPAND) != 0},
            {"all_borders", (item->GetFlag() & wxALL) == wxALL},
            {"border", item->GetBorder()}};
}

std::string utf8(const wxString& s)
{
    return std::string(s.utf8_str());
}

json window_state()
{
    using namespace tavrin;
    json state;
    state["title"] = utf8(frame->GetTitle());
    state["size"] = {frame->GetSize().x, frame->GetSize().y};
    state["style_is_caption"] = frame->GetWindowStyleFlag() == wxCAPTION;
    state["shown"] = frame->IsShown();
    state["has_icon"] = frame->GetIcons().GetIconCount() > 0 && frame->GetIcons().GetIconByIndex(0).IsOk();
    state["panel_sizer_is_vBox"] = panel->GetSizer() == vBox;
    json buttons = json::array();
    for (wxSizerItem* item : sBox->GetChildren()) {
        json b = sizer_item(item);
        auto* button = dynamic_cast<wxButton*>(item->GetWindow());
        b["label"] = button ? utf8(button->GetLabel()) : "";
        b["enabled"] = button && button->IsEnabled();
        buttons.push_back(b);
    }
    state["buttons"] = buttons;
    json rows = json::array();
    for (wxSizerItem* item : vBox->GetChildren()) {
        json r = sizer_item(item);
        r["what"] = item->GetSizer() == sBox ? "buttons" : (item->GetWindow() == content ? "content" : "other");
        rows.push_back(r);
    }
    state["rows"] = rows;
    state["content_multiline"] = content->IsMultiLine();
    state["content_editable"] = content->IsEditable();
    state["content_style_is_multiline_only"] = (content->GetWindowStyleFlag() & ~wxBORDER_MASK) == wxTE_MULTILINE;
    // A log of a megabyte is read again only when it changed.
    static std::string log;
    if (log_changed) {
        log = utf8(content->GetValue());
        log_changed = false;
    }
    state["log"] = log;
    state["login_dialog"] = nullptr;
    for (wxWindow* top : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<wxDialog*>(top);
        if (!dialog || dialog->IsBeingDeleted() || !dialog->IsShown() || dialog->GetName() != "login")
            continue;
        auto* status = dynamic_cast<wxStaticText*>(dialog->FindWindow("status"));
        wxWindow* code = dialog->FindWindow("code");
        const wxRect at = dialog->GetScreenRect();
        state["login_dialog"] = {{"status", status ? utf8(status->GetLabel()) : ""},
                                 {"modal", dialog->IsModal()},
                                 {"title", utf8(dialog->GetTitle())},
                                 {"code_shown", code && code->IsShown()},
                                 {"rect", {at.x, at.y, at.width, at.height}}};
    }
    return state;
}

void write_state()
{
    if (!tavrin::frame || !tavrin::content || state_path.empty())
        return;
    static std::string written;
    std::string text = window_state().dump();
    if (text == written)
        return;
    written = text;
    std::string tmp = state_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(tmp, state_path);
}

// Sees every event of the program: writes the state whenever the log
// changes (also during a broadcast's pauses) and once the frame is shown,
// and keeps a timer that catches the buttons' states.
class StateWriter : public wxEventFilter {
public:
    int FilterEvent(wxEvent& event) override
    {
        const wxEventType type = event.GetEventType();
        if (type == wxEVT_TEXT && tavrin::content && event.GetEventObject() == tavrin::content) {
            // A flood of writes is followed every 20 ms, and the timer
            // catches the last of them: a state of a megabyte written for
            // each would be what the test measures.
            log_changed = true;
            const auto now = std::chrono::steady_clock::now();
            if (now - last_state_write >= std::chrono::milliseconds(20)) {
                last_state_write = now;
                write_state();
            }
        } else if (type == wxEVT_SHOW && tavrin::frame && event.GetEventObject() == tavrin::frame) {
            write_state();
            if (!timer_) {
                start_log_flood();
                timer_ = new wxTimer();
                timer_->Bind(wxEVT_TIMER, [](wxTimerEvent&) { write_state(); });
                timer_->Start(50);
            }
        } else if (type == wxEVT_CLOSE_WINDOW && tavrin::frame && event.GetEventObject() == tavrin::frame) {
            write_state();
            if (timer_)
                timer_->Stop();
        }
        return Event_Skip;
    }

private:
    wxTimer* timer_ = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: scripted-bot SCRIPT.json CALLS.jsonl STATE.json" << std::endl;
        return 2;
    }
    calls_path = argv[2];
    state_path = argv[3];
    static StateWriter writer;
    json script = json::parse(std::ifstream(argv[1]));
    if (script.contains("origin")) {
        wxEvtHandler::AddFilter(&writer);
        static tavrin::LoginDialogPrompt prompt;
        static tavrin::WebChatClient web(script["origin"].get<std::string>(), prompt);
        return tavrin::run_tavrin(argv[0], web);
    }
    static RecordingChatClient client;
    load_script(client, argv[1]);
    log_flood = script.value("log_flood", json());
    client.on_call = [](const Call& call) {
        std::lock_guard lock(calls_mutex);
        std::ofstream out(calls_path, std::ios::app);
        out << json{{"op", call.op}, {"args", call.args}}.dump() << std::endl;
    };
    wxEvtHandler::AddFilter(&writer);
    return tavrin::run_tavrin(argv[0], client);
}
