// A broadcast to every friend, against the pacing alone (friends × 0.5 s).
//
// bench-broadcast-pacing [--friends N]   (default 200)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "broadcast/broadcast.h"

using namespace bench;

// Logs the real client in against an embedded service holding N friends, times one broadcast to
// all of them on this thread, and compares the time against the pacing alone, reading each send's
// moment from the transcript tap.
int main(int argc, char** argv)
{
    // number_option never returns less than 1, so there is always at least one friend and
    // pacing_ms below is never zero.
    const int friends = static_cast<int>(number_option(argc, argv, "--friends", 200));
    FILE* out = take_report_stream();

    // The broadcast reads the message file from the working folder.
    const std::string dir = scratch_dir("broadcast");
    std::filesystem::copy_file(TAVRIN_SOURCE_DIR "/demo/mobrek.txt", dir + "/mobrek.txt");
    std::filesystem::current_path(dir);

    tavrin::sim::SimulatedService svc(scenario_with_friends(friends));
    svc.start();
    // The tap is made before confirm_scan and the login, so it already stamps every event they
    // cause.
    TranscriptTap tap(svc);
    svc.confirm_scan();
    tavrin::InlineLoginPrompt prompt;
    tavrin::WebChatClient client(svc.origin(), prompt, dir + "/.tavrin-login");
    tavrin::install_chat_client(client);
    client.login(true);  // as after an earlier click: the broadcast reuses the live login

    // Events counted up to here are left out of the wait below, which then needs one new event per
    // friend.
    const size_t before = tap.size();
    auto t0 = Clock::now();
    std::string failure;
    try {
        tavrin::broadcast(tavrin::BroadcastAudience::Friends);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const double elapsed_ms = ms_since(t0, Clock::now());
    // Waits at most 2 s for at least `friends` events of any kind after `before`; on timeout the
    // report simply shows fewer sends.
    tap.wait([&](const auto& evs) { return evs.size() >= before + static_cast<size_t>(friends); },
             std::chrono::seconds(2));

    std::vector<Clock::time_point> sends;
    // Every "text" event the tap holds is taken, not only those after `before`.
    for (const auto& e : tap.events())
        if (e.ev.value("event", "") == "text")
            sends.push_back(e.at);
    double gap_min = NAN, gap_max = NAN, gap_sum = 0;
    for (size_t i = 1; i < sends.size(); ++i) {
        double g = ms_since(sends[i - 1], sends[i]);
        // The first gap seeds both min and max; with fewer than two sends they stay NaN and the
        // gap line is skipped.
        gap_min = i == 1 ? g : std::min(gap_min, g);
        gap_max = i == 1 ? g : std::max(gap_max, g);
        gap_sum += g;
    }
    // For example, 200 friends give 200 × 500 ms = 100 s; a broadcast taking 100.8 s gives a ratio
    // of 1.008, within the 1.01 target.
    const double pacing_ms = friends * 500.0;
    const double ratio = elapsed_ms / pacing_ms;
    std::fprintf(out, "== 6. broadcast to %d friends ==\n", friends);
    std::fprintf(out, "machine: %s\n", machine_note().c_str());
    std::fprintf(out,
                 "method: broadcast(Friends) on the calling thread with the real WebChatClient, already logged in, against\n"
                 "        the embedded service; pause = the plain 0.5 s sleep (no window); whole call timed on the steady clock\n");
    std::fprintf(out, "sends recorded by the service: %zu of %d%s%s\n", sends.size(), friends,
                 failure.empty() ? "" : "; the broadcast failed: ", failure.c_str());
    if (sends.size() > 1)
        std::fprintf(out, "gap between sends: mean %.2f ms, min %.2f ms, max %.2f ms\n",
                     gap_sum / static_cast<double>(sends.size() - 1), gap_min, gap_max);
    std::fprintf(out, "broadcast took %.3f s against %d x 0.5 s = %.1f s\n", elapsed_ms / 1000, friends, pacing_ms / 1000);
    std::fprintf(out, "ratio: %.4fx; target <= 1.01x: %s\n", ratio, ratio <= 1.01 && failure.empty() ? "met" : "MISSED");
    std::fprintf(out, "RESULT broadcast seconds=%.3f ratio=%.4f sends=%zu\n", elapsed_ms / 1000, ratio, sends.size());
    tap.finish();
    svc.stop();
    // Leaves the scratch folder before removing it, since it is the current directory.
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return 0;
}
