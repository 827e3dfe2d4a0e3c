// The account's pace through long stretches of the limit, with the
// program's own settings and handlers:
//  (b) a flood of 300 one-to-one texts from 30 friends in 60 s under a
//      budget of 5 and then one send per 2.5 s: every message answered once,
//      and how often the service was knocked on in vain;
//  (c) a broadcast to 20 friends under a budget of 3 and then one send per
//      30 s: refused requests, and the time against the budget's floor.
//
// bench-long-limits [flood] [slow]   (both by default)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "broadcast/broadcast.h"

using namespace bench;

namespace {

// A missing "event" field reads as empty, so such events never match a kind.
bool is(const TranscriptTap::Event& e, const char* kind) { return e.ev.value("event", "") == kind; }

// A fresh folder with the message file, a fresh service with the limit, its
// transcript tapped, the code confirmed at its first poll.
struct Account {
    // Members initialise in declaration order, so dir exists before svc is built. svc comes from a
    // scenario whose "limits" is replaced by the argument.
    Account(const std::string& tag, int friends, const json& limits)
        : dir(scratch_dir(tag)), svc([&] {
              json sc = scenario_with_friends(friends);
              sc["limits"] = limits;
              return sc;
          }())
    {
        std::filesystem::copy_file(TAVRIN_SOURCE_DIR "/demo/mobrek.txt", dir + "/mobrek.txt");
        // This changes the working directory of the whole process, so only one Account can be live
        // at a time. The destructor moves to / before removing the folder.
        std::filesystem::current_path(dir);
        svc.start();
        // The tap is attached after start and before confirm_scan, so the tapped transcript
        // includes whatever the confirmation produces.
        tap.emplace(svc);
        svc.confirm_scan();
    }
    // Teardown runs in reverse: finish the tap, stop the service, leave the folder, then delete
    // it.
    ~Account()
    {
        tap->finish();
        svc.stop();
        std::filesystem::current_path("/");
        std::filesystem::remove_all(dir);
    }
    // Counts "rejected" events in the tap's current snapshot, so call it only after the run is
    // over.
    size_t refused()
    {
        size_t n = 0;
        for (const auto& e : tap->events())
            n += is(e, "rejected");
        return n;
    }

    std::string dir;
    tavrin::sim::SimulatedService svc;
    // This is optional because the tap can only be built from a service that has already started.
    std::optional<TranscriptTap> tap;
};

void flood(FILE* out)
{
    // 300 messages at 200 ms apart make 60000 ms, the 60 s shown in the heading.
    constexpr int kFriends = 30, kMessages = 300, kEveryMs = 200, kBurst = 5;
    constexpr double kRefillS = 2.5;
    std::fprintf(out, "-- (b) a flood of %d texts from %d friends in %d s under a budget of %d, then one send per %.1f s\n",
                 kMessages, kFriends, kMessages * kEveryMs / 1000, kBurst, kRefillS);
    Account account("flood", kFriends, {{"send_burst", kBurst}, {"send_refill_ms", int(kRefillS * 1000)}});
    Dispatching dispatching(account.svc.origin(), account.dir);
    const Clock::time_point began = Clock::now();
    // Message i comes from friend i % 30 and is due at i * 200 ms, with its index after the
    // marker. For example, i = 37 comes from friend 7 at 7400 ms.
    for (int i = 0; i < kMessages; ++i)
        account.svc.queue_message({{"FromUserName", friend_name(i % kFriends)}, {"MsgType", 1},
                                   {"Content", "洪水 " + std::to_string(i) + " 号"}},
                                  i * kEveryMs);
    // Counts text events that carry the marker. When per is given, it also parses the number after
    // the marker with atoi and tallies replies per message index.
    auto count = [](const std::vector<TranscriptTap::Event>& evs, std::vector<int>* per = nullptr) {
        size_t replies = 0;
        for (const auto& e : evs) {
            if (!is(e, "text"))
                continue;
            const std::string content = e.ev.value("content", "");
            const auto at = content.find("洪水 ");
            if (at == std::string::npos)
                continue;
            ++replies;
            if (per)
                ++(*per)[std::atoi(content.c_str() + at + std::strlen("洪水 "))];
        }
        return replies;
    };
    // The count includes duplicates, so the wait can end while some messages are still unanswered.
    // The per-index tally below is what shows this.
    account.tap->wait([&](const auto& evs) { return count(evs) >= kMessages; }, std::chrono::minutes(30));
    std::this_thread::sleep_for(std::chrono::seconds(5));  // late doubles
    dispatching.stop();
    std::vector<int> per(kMessages, 0);
    std::optional<Clock::time_point> first, last;
    const auto evs = account.tap->events();
    count(evs, &per);
    // first is set only at the first marked reply, while last moves with every one, giving the
    // first and last in transcript order.
    for (const auto& e : evs)
        if (is(e, "text") && e.ev.value("content", "").find("洪水 ") != std::string::npos) {
            first = first ? first : e.at;
            last = e.at;
        }
    // twice is everything neither once nor missing, meaning indices with two or more replies. For
    // example, 297 once and 1 missing leaves 2.
    const long once = std::count(per.begin(), per.end(), 1);
    const long missing = std::count(per.begin(), per.end(), 0);
    const long twice = kMessages - once - missing;
    const size_t refused = account.refused();
    // The span is 0 when no reply was seen.
    const double span_s = first ? ms_since(*first, *last) / 1000 : 0;
    // The first 5 sends need no wait, and each of the remaining 295 waits one 2.5 s refill, so 295
    // * 2.5 = 737.5 s.
    const double floor_s = (kMessages - kBurst) * kRefillS;
    std::fprintf(out, "answered once %ld of %d (%ld missing, %ld more than once); %zu refused requests; "
                      "first to last reply %.1f s against the budget's floor of %.1f s: %.3fx; all done %.1f s "
                      "after the first message\n",
                 once, kMessages, missing, twice, refused, span_s, floor_s, span_s / floor_s,
                 last ? ms_since(began, *last) / 1000 : 0.0);
    // The target needs all 300 answered exactly once and no more than 5 rejected events.
    const bool met = once == kMessages && refused <= 5;
    std::fprintf(out, "target every one once and <= 5 refused: %s\n", met ? "met" : "MISSED");
    std::fprintf(out, "RESULT flood answered_once=%ld missing=%ld twice=%ld refused=%zu span_s=%.1f floor_s=%.1f "
                      "ratio=%.3f\n",
                 once, missing, twice, refused, span_s, floor_s, span_s / floor_s);
}

void slow_refill(FILE* out)
{
    constexpr int kFriends = 20, kBurst = 3;
    constexpr double kRefillS = 30;
    std::fprintf(out, "-- (c) a broadcast to %d under a budget of %d, then one send per %.0f s\n", kFriends, kBurst,
                 kRefillS);
    Account account("slow", kFriends, {{"send_burst", kBurst}, {"send_refill_ms", int(kRefillS * 1000)}});
    tavrin::InlineLoginPrompt prompt;
    // The login file goes into the scratch folder. The client is installed and logged in before
    // broadcast runs on this thread.
    tavrin::WebChatClient client(account.svc.origin(), prompt, account.dir + "/.tavrin-login");
    tavrin::install_chat_client(client);
    client.login(true);
    std::string failure;
    // A failing broadcast is caught and printed with the results, so the counts are still
    // reported.
    try {
        tavrin::broadcast(tavrin::BroadcastAudience::Friends);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    size_t sent = 0;
    std::optional<Clock::time_point> first, last;
    // Broadcast texts are recognised by the greeting in their content. sent counts them, and first
    // and last bracket them in transcript order.
    for (const auto& e : account.tap->events())
        if (is(e, "text") && e.ev.value("content", "").find("你好！") != std::string::npos) {
            ++sent;
            first = first ? first : e.at;
            last = e.at;
        }
    // The fastest a sender that knew the shape could reach the last one:
    // the broadcast's half second, and no send before the budget has it.
    double floor_s = 0;
    // With a burst of 3 and a 30 s refill: k = 1 gives 0.5, k = 2 gives 1.0, k = 3 gives max(1.5,
    // 30) = 30, and k = 4 gives 60. This ends at k = 19 with (19 - 3 + 1) * 30 = 510 s.
    for (int k = 1; k < kFriends; ++k)
        floor_s = std::max(floor_s + 0.5, k < kBurst ? 0.0 : (k - kBurst + 1) * kRefillS);
    const size_t refused = account.refused();
    const double span_s = first ? ms_since(*first, *last) / 1000 : 0;
    std::fprintf(out, "sent %zu of %d, %zu refused requests, first to last send %.1f s against the floor of %.1f s: "
                      "%.3fx%s%s\n",
                 sent, kFriends, refused, span_s, floor_s, span_s / floor_s,
                 failure.empty() ? "" : "; the broadcast failed: ", failure.c_str());
    // All 20 must be sent, with at most 3 rejected events and a span of at most 1.25 times the
    // floor (637.5 s for a floor of 510 s).
    const bool met = sent == static_cast<size_t>(kFriends) && refused <= 3 && span_s <= 1.25 * floor_s;
    std::fprintf(out, "target <= 3 refused and <= 1.25x the floor: %s\n", met ? "met" : "MISSED");
    std::fprintf(out, "RESULT slowrefill sent=%zu refused=%zu span_s=%.1f floor_s=%.1f ratio=%.3f\n", sent, refused,
                 span_s, floor_s, span_s / floor_s);
}

}  // namespace

int main(int argc, char** argv)
{
    // With no arguments both runs are on. Otherwise only the named ones run, and any other word
    // prints the usage and exits with status 2.
    bool run_flood = argc == 1, run_slow = argc == 1;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "flood"))
            run_flood = true;
        else if (!std::strcmp(argv[i], "slow"))
            run_slow = true;
        else {
            std::fprintf(stderr, "usage: %s [flood] [slow]\n", argv[0]);
            return 2;
        }
    }
    FILE* out = take_report_stream();
    std::fprintf(out, "== 7. the send pace through long stretches of the limit ==\n");
    std::fprintf(out, "machine: %s\n", machine_note().c_str());
    std::fprintf(out,
                 "method: the real WebChatClient with the program's settings (pauses of 10 s doubling, 20 min of\n"
                 "        patience), against the embedded service with scenario limits; (b) the real reply handlers\n"
                 "        dispatching, the texts due on the service 200 ms apart; (c) broadcast(Friends) on the calling\n"
                 "        thread. Refused = the service's rejected events; times from its transcript as read from a pipe.\n");
    // The runs go one after the other, each with its own Account, so their working folders and
    // services never overlap.
    if (run_flood)
        flood(out);
    if (run_slow)
        slow_refill(out);
    return 0;
}
