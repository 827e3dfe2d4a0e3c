// Reply latency: from a one-to-one TEXT message being due at the service to
// the reply arriving there, against the loopback HTTP round trip measured
// in the same run.
//
// bench-reply-latency [--messages N]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bench/bench_common.h"

namespace {

using namespace bench;

size_t discard(char*, size_t size, size_t n, void*)
{
    return size * n;
}

// A plain GET of a path the service doesn't serve: its 404 costs the server
// nothing beyond the HTTP exchange itself.
std::vector<double> round_trips(const std::string& url, int count, bool fresh_connection)
{
    std::vector<double> out;
    CURL* kept = fresh_connection ? nullptr : curl_easy_init();
    for (int i = 0; i < count; ++i) {
        CURL* e = fresh_connection ? curl_easy_init() : kept;
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
        auto t0 = Clock::now();
        CURLcode rc = curl_easy_perform(e);
        auto t1 = Clock::now();
        if (rc == CURLE_OK)
            out.push_back(ms_since(t0, t1));
        if (fresh_connection)
            curl_easy_cleanup(e);
    }
    if (kept)
        curl_easy_cleanup(kept);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    const int messages = static_cast<int>(number_option(argc, argv, "--messages", 1000));
    const int warmup = 20;
    FILE* out = take_report_stream();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const std::string dir = scratch_dir("latency");
    tavrin::sim::SimulatedService svc(scenario_with_friends(3));
    svc.start();
    TranscriptTap tap(svc);
    svc.confirm_scan();
    Dispatching run(svc.origin(), dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the client settles into its held synccheck

    const std::string ping = svc.origin() + "/bench-ping";
    std::vector<double> fresh = round_trips(ping, messages, true);
    std::vector<double> kept = round_trips(ping, messages, false);

    std::vector<double> latency;
    int lost = 0;
    for (int i = 0; i < warmup + messages; ++i) {
        char content[32];
        std::snprintf(content, sizeof content, "lat-%06d", i);
        const std::string want = std::string("已经收到： ") + content;
        const std::string from = friend_name(i % 3);
        size_t scan_from = tap.size();
        Clock::time_point arrived{};

        auto due = Clock::now();
        svc.queue_message({{"FromUserName", from}, {"MsgType", 1}, {"Content", content}}, 0);
        bool ok = tap.wait(
            [&](const std::vector<TranscriptTap::Event>& evs) {
                for (; scan_from < evs.size(); ++scan_from) {
                    const json& ev = evs[scan_from].ev;
                    if (ev.value("event", "") == "text" && ev.value("to", "") == from) {
                        std::string c = ev.value("content", "");
                        if (c.size() >= want.size() && c.compare(c.size() - want.size(), want.size(), want) == 0) {
                            arrived = evs[scan_from].at;
                            return true;
                        }
                    }
                }
                return false;
            },
            std::chrono::seconds(10));
        if (!ok) {
            ++lost;
            continue;
        }
        if (i >= warmup)
            latency.push_back(ms_since(due, arrived));
        // Messages come in while the client waits in its long poll, as they
        // mostly do: give it time to get back there.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    run.stop();
    std::sort(latency.begin(), latency.end());

    const double p50 = percentile(latency, 50), p99 = percentile(latency, 99);
    const double f50 = percentile(fresh, 50), f99 = percentile(fresh, 99);
    const double k50 = percentile(kept, 50), k99 = percentile(kept, 99);
    std::fprintf(out, "== 1. reply latency ==\n");
    std::fprintf(out, "machine: %s\n", machine_note().c_str());
    std::fprintf(out,
                 "method: real WebChatClient + simple_reply against the embedded service on 127.0.0.1 (hold_ms 25000);\n"
                 "        due = steady clock just before queue_message(after_ms 0), which releases the held synccheck;\n"
                 "        arrival = steady clock when the service's transcript line of the reply (event \"text\") is read\n"
                 "        from a pipe (own timestamps, not t_ms); %d warm-up messages not counted; 3 ms idle between messages\n",
                 warmup);
    std::fprintf(out, "loopback round trip, plain GET, new connection each:                                 "
                      "p50 %.3f ms  p99 %.3f ms  (%zu samples)\n", f50, f99, fresh.size());
    std::fprintf(out, "loopback round trip, plain GET, one kept-alive connection:                          "
                      "p50 %.3f ms  p99 %.3f ms  (%zu samples)\n", k50, k99, kept.size());
    std::fprintf(out, "reply latency over %zu TEXT messages: p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%d without a reply)\n",
                 latency.size(), p50, p99, latency.empty() ? NAN : latency.back(), lost);
    const double r_fresh = p50 / f50, r_kept = p50 / k50;
    // The target was set against the round trip of a new connection, and
    // the verdict stays on it. The client keeps a connection per thread, so
    // the kept-alive figure is the stricter one: both are printed.
    std::fprintf(out, "ratio: p50 = %.2f round trips of a new connection; target <= 4: %s\n", r_fresh,
                 r_fresh <= 4 ? "met" : "MISSED");
    std::fprintf(out, "       (p50 = %.2f round trips of the kept-alive connection, which is how the client's requests\n"
                      "        travel; the stricter yardstick, not used for the verdict)\n", r_kept);
    std::fprintf(out, "p99 = %.3f ms; target <= 10 ms: %s\n", p99, p99 <= 10 ? "met" : "MISSED");
    std::fprintf(out, "RESULT latency p50_ms=%.3f p99_ms=%.3f rtt_new_p50_ms=%.3f rtt_kept_p50_ms=%.3f ratio_new=%.2f ratio_kept=%.2f lost=%d\n",
                 p50, p99, f50, k50, r_fresh, r_kept, lost);
    tap.finish();
    svc.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
