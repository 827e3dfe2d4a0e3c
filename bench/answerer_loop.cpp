// Two automatic answerers in one chat: the program (the real web client and
// reply rules over loopback HTTP) against the simulated service's answerer,
// which answers each of our texts after a second, in a group and one to one,
// quoting us or with a fixed text. Counted: our replies to it until we stop
// answering it, and whether a person who writes meanwhile is answered; and,
// for the ratio, the same exchange with the guard off, for as long.
//
// bench-answerer-loop [--seconds N]   (the run with the guard off; default 20)
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "autoreply/loop_guard.h"
#include "bench/bench_common.h"
#include "bridge/window_bridge.h"

using namespace bench;

namespace {

const std::string kGroup = "@@b000000000000000000000000000000000000000000000000000000000000001";
const std::string kBot = "@b0000000000000000000000000000bot";
const std::string kAunt = "@b000000000000000000000000000aunt";
const std::string kFriend = "@b00000000000000000000000000friend";

json scenario(bool group, bool quote)
{
    json bot = {{"user", kBot}, {"delay_ms", 1000}, {"quote", quote}};
    if (group)
        bot["group"] = kGroup;
    return {
        {"account", {{"UserName", kOwn}, {"NickName", "本人"}}},
        {"contacts",
         json::array({{{"UserName", kBot}, {"NickName", "自动小秘"}, {"RemarkName", "小秘"}},
                      {{"UserName", kFriend}, {"NickName", "阿强"}},
                      {{"UserName", kGroup},
                       {"NickName", "家庭群"},
                       {"MemberList", json::array({{{"UserName", kOwn}, {"NickName", "本人"}},
                                                   {{"UserName", kBot}, {"NickName", "自动小秘"}},
                                                   {{"UserName", kAunt}, {"NickName", "阿姨"}}})}}})},
        {"login", {{"scan_after_ms", 0}, {"confirm_after_ms", 0}}},
        {"answerers", json::array({bot})},
    };
}

struct Run {
    int replies_to_it = 0;  // ours, into its chat, answering it
    int texts_into_chat = 0;
    std::string pause_line;
    double paused_after_s = -1;  // from the first message to the pause's log line; -1: never
    bool person_answered = false;
};

std::mutex log_mutex;
std::vector<std::pair<Clock::time_point, std::string>> log_writes;

Run exchange(bool group, bool quote, bool guarded, double seconds)
{
    tavrin::LoopGuardSettings settings;
    if (!guarded)
        settings.quotes = settings.repeats = settings.answers = 0;
    tavrin::loop_guard().configure(settings);
    {
        std::lock_guard lock(log_mutex);
        log_writes.clear();
    }
    const std::string dir = scratch_dir("answerer");
    tavrin::sim::SimulatedService svc(scenario(group, quote));
    svc.start();
    Dispatching run(svc.origin(), dir);

    auto says = [&](const std::string& who, const std::string& text) {
        svc.queue_message({{"FromUserName", group ? kGroup : who}, {"MsgType", 1},
                           {"Content", group ? who + ":<br/>" + text : text}});
    };
    const auto t0 = Clock::now();
    // A person starts it: a member of the group; one to one the friend
    // before the auto-responder took over.
    says(group ? kAunt : kBot, group ? "大家晚上好" : "在吗");
    bool person_written = false;
    Run r;
    const auto paused = [&] {
        std::lock_guard lock(log_mutex);
        for (const auto& [at, text] : log_writes)
            if (text.find("暂停回复：") != std::string::npos) {
                r.pause_line = text;
                return ms_since(t0, at) / 1000;
            }
        return -1.0;
    };
    while (ms_since(t0, Clock::now()) < seconds * 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!person_written && ms_since(t0, Clock::now()) > 1200) {
            // A person writes while the exchange goes on.
            person_written = true;
            if (group)
                says(kAunt, "吃了吗");
            else
                svc.queue_message({{"FromUserName", kFriend}, {"MsgType", 1}, {"Content", "吃了吗"}});
        }
        if (guarded && person_written && paused() >= 0 && ms_since(t0, Clock::now()) > paused() * 1000 + 5000)
            break;  // five quiet seconds after the pause: nothing more comes
    }
    run.stop();
    r.paused_after_s = paused();
    const std::string chat = group ? kGroup : kBot;
    for (const json& e : svc.transcript_of("text")) {
        const std::string content = e["content"];
        r.texts_into_chat += e["to"] == chat;
        if (e["to"] == chat && (!group || content.rfind("@自动小秘：", 0) == 0))
            ++r.replies_to_it;
        if (content.find("吃了吗") != std::string::npos)
            r.person_answered = true;
    }
    svc.stop();
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = number_option(argc, argv, "--seconds", 20);
    FILE* out = take_report_stream();
    tavrin::WindowBridge window;
    window.write_log = [](const tavrin::LogWrite& w) {
        std::lock_guard lock(log_mutex);
        log_writes.emplace_back(Clock::now(), w.text);
    };
    tavrin::install_window_bridge(window);

    std::fprintf(out, "== 9. two automatic answerers in one chat ==\n");
    std::fprintf(out, "machine: %s\n", machine_note().c_str());
    std::fprintf(out, "method: the real client and reply rules against the simulated service, whose answerer answers each of\n"
                      "        our texts into its chat after 1 s, quoting it or with a fixed text; a person starts it, another\n"
                      "        writes 1.2 s in; counted from the service's transcript until 5 s after the pause's log line\n");
    bool all_met = true;
    for (bool group : {true, false})
        for (bool quote : {true, false}) {
            Run r = exchange(group, quote, true, 120);
            const bool met = r.paused_after_s >= 0 && r.replies_to_it <= 6 && r.person_answered;
            all_met = all_met && met;
            const char* chat = group ? "group" : "one_to_one";
            const char* how = quote ? "quoting" : "fixed_text";
            std::fprintf(out, "%s, %s: %d replies to it (%d texts into the chat), paused %.1f s after the first message "
                              "(\"%s\"); the person %s; target <= 6 and the person answered: %s\n",
                         chat, how, r.replies_to_it, r.texts_into_chat, r.paused_after_s, r.pause_line.size() > 2 ? r.pause_line.c_str() + 2 : "",
                         r.person_answered ? "answered" : "NOT answered", met ? "met" : "MISSED");
            std::fprintf(out, "RESULT answerer chat=%s answerer=%s replies=%d paused_s=%.1f person_answered=%d\n", chat,
                         how, r.replies_to_it, r.paused_after_s, r.person_answered ? 1 : 0);
        }
    Run off = exchange(true, true, false, seconds);
    std::fprintf(out, "the guard off, group, quoting: %d replies to it in %.0f s, and still going\n", off.replies_to_it,
                 seconds);
    std::fprintf(out, "RESULT answerer_unguarded seconds=%.0f replies=%d\n", seconds, off.replies_to_it);
    std::fprintf(out, "verdict: %s\n", all_met ? "met" : "MISSED");
    tavrin::install_window_bridge({});
    return 0;
}
