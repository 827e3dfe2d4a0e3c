// A burst of one-to-one TEXT messages all due at the same moment: every one
// must be answered exactly once; how many replies a second reach the service.
//
// bench-burst [--messages N]
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_common.h"

using namespace bench;

int main(int argc, char** argv)
{
    // The default is 10000 messages, sent round-robin by 100 friends.
    const int messages = static_cast<int>(number_option(argc, argv, "--messages", 10000));
    const int senders = 100;
    FILE* out = take_report_stream();

    const std::string dir = scratch_dir("burst");
    tavrin::sim::SimulatedService svc(scenario_with_friends(senders));
    svc.start();
    TranscriptTap tap(svc);
    svc.confirm_scan();
    // Gives the dispatch loop 300 ms to run before anything is queued.
    Dispatching run(svc.origin(), dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Every message is queued for one moment T, rounded up to the next
    // millisecond, so none is due before T and all are due within 1 ms of it.
    const auto lead = std::chrono::milliseconds(3000);
    const auto queue_start = Clock::now();
    const auto due = queue_start + lead;
    // Events from the login and before are left out of the tally.
    const size_t scan_start = tap.size();
    for (int i = 0; i < messages; ++i) {
        char content[32];
        std::snprintf(content, sizeof content, "burst-%06d", i);
        // The delay is worked out again for each message, rounded up so none is due before T; once
        // queueing runs past T it is clamped to 0, and the report then says AFTER.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        // Message i comes from friend i % 100, so message 250 comes from friend 50, and its reply
        // must go to that friend's chat.
        svc.queue_message({{"FromUserName", friend_name(i % senders)}, {"MsgType", 1}, {"Content", content}},
                          static_cast<int>(std::max<long>(0, left)));
    }
    const double queue_ms = ms_since(queue_start, Clock::now());

    // Tally as the transcript comes in: the reply names the message's text.
    const std::string mark = "已经收到： burst-";
    std::vector<int> answers(static_cast<size_t>(messages), 0);
    int distinct = 0, wrong_recipient = 0, unknown = 0;
    size_t scanned = scan_start;
    Clock::time_point first{}, last{};
    // The tap calls this under its lock each time events arrive; `scanned` carries over between
    // calls, so each event is tallied once, and it is true once every id has at least one reply.
    auto tally = [&](const std::vector<TranscriptTap::Event>& evs) {
        for (; scanned < evs.size(); ++scanned) {
            const json& ev = evs[scanned].ev;
            if (ev.value("event", "") != "text")
                continue;
            std::string c = ev.value("content", "");
            size_t at = c.rfind(mark);
            // The number follows the last "已经收到： burst-" in the reply; a reply ending "已经收到：
            // burst-000042" counts for id 42, and one without the mark gets -1 and is counted as
            // unknown.
            int id = at == std::string::npos ? -1 : std::atoi(c.c_str() + at + mark.size());
            if (id < 0 || id >= messages) {
                ++unknown;
                continue;
            }
            if (ev.value("to", "") != friend_name(id % senders))
                ++wrong_recipient;
            // Counts replies per id; `distinct` grows only on an id's first reply.
            if (answers[static_cast<size_t>(id)]++ == 0)
                ++distinct;
            if (first == Clock::time_point{})
                first = evs[scanned].at;
            last = evs[scanned].at;
        }
        return distinct == messages;
    };
    const bool all = tap.wait(tally, std::chrono::seconds(600));
    // Late duplicates would show up here.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A zero timeout runs the tally once more over what arrived in the two seconds, so late
    // duplicates are counted.
    tap.wait(tally, std::chrono::milliseconds(0));
    run.stop();

    int once = 0, missing = 0, twice = 0;
    for (int n : answers)
        (n == 1 ? once : n == 0 ? missing : twice)++;
    // With no reply, `last` stays at the clock's zero, so the span is negative and the rate below
    // is NaN.
    const double span_s = ms_since(due, last) / 1000.0;
    std::fprintf(out, "== 2. burst of %d messages due at once ==\n", messages);
    std::fprintf(out, "machine: %s\n", machine_note().c_str());
    std::fprintf(out,
                 "method: %d one-to-one TEXT messages from %d friends queued on the embedded service for one moment T\n"
                 "        (queueing took %.0f ms and ended %s T); real WebChatClient + simple_reply; replies counted from the\n"
                 "        transcript's \"text\" events by the message text they quote; own steady-clock timestamps\n",
                 messages, senders, queue_ms, queue_ms < static_cast<double>(lead.count()) ? "before" : "AFTER");
    std::fprintf(out, "answered exactly once: %d of %d; not answered: %d; answered more than once: %d; "
                      "to the wrong chat: %d; unrecognised replies: %d%s\n",
                 once, messages, missing, twice, wrong_recipient, unknown, all ? "" : " (gave up waiting after 600 s)");
    std::fprintf(out, "first reply %.1f ms after T, last reply %.3f s after T\n", ms_since(due, first), span_s);
    const double rate = span_s > 0 ? distinct / span_s : NAN;
    std::fprintf(out, "replies per second: %.0f (%d distinct replies / %.3f s from T to the last reply)\n", rate,
                 distinct, span_s);
    std::fprintf(out, "ratio: %d of %d answered exactly once (%.4f); target every one exactly once: %s\n", once, messages,
                 static_cast<double>(once) / messages, once == messages && unknown == 0 && wrong_recipient == 0 ? "met" : "MISSED");
    std::fprintf(out, "RESULT burst once=%d of=%d missing=%d dup=%d replies_per_s=%.0f span_s=%.3f\n", once, messages,
                 missing, twice, rate, span_s);
    tap.finish();
    svc.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
