// The account's one send pace against the service's limit, in both of its
// shapes: a broadcast to 40 friends under a budget that refills (five, then
// one every 2.5 s) and under a budget that blocks (four, then nothing for
// 15 s from the first send over it); and a reply to a message that arrives
// while a broadcast is blocked. The program's own pauses throughout (10 s
// doubling, the broadcast's half second), the real client and the real
// reply handlers.
//
// bench-send-pace [--friends N]   (default 40)
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "broadcast/broadcast.h"

using namespace bench;

namespace {

constexpr double kRefillS = 2.5;
constexpr int kRefillBurst = 5;
constexpr double kBlockS = 15.0;
constexpr int kBlockBurst = 4;

struct Run {
    size_t sent = 0;
    size_t refused = 0;
    double first_to_last_s = 0;
    std::string failure;
};

bool is(const TranscriptTap::Event& e, const char* kind) { return e.ev.value("event", "") == kind; }

// A fresh working folder with the message file, a fresh service and a fresh
// client (nothing learnt of the limit yet), already logged in.
class Account {
public:
    Account(const std::string& tag, int friends, const json& limits)
        : dir_(scratch_dir(tag)), svc_(with_limits(friends, limits))
    {
        std::filesystem::copy_file(TAVRIN_SOURCE_DIR "/demo/mobrek.txt", dir_ + "/mobrek.txt");
        std::filesystem::current_path(dir_);
        svc_.start();
        tap_.emplace(svc_);
        svc_.confirm_scan();
    }
    ~Account()
    {
        tap_->finish();
        svc_.stop();
        std::filesystem::current_path("/");
        std::filesystem::remove_all(dir_);
    }

    tavrin::sim::SimulatedService& service() { return svc_; }
    TranscriptTap& tap() { return *tap_; }
    const std::string& dir() const { return dir_; }

    // The broadcast on the calling thread; its sends as the service saw them.
    Run broadcast_to_friends()
    {
        Run run;
        try {
            tavrin::broadcast(tavrin::BroadcastAudience::Friends);
        } catch (const std::exception& e) {
            run.failure = e.what();
        }
        std::optional<Clock::time_point> first, last;
        for (const auto& e : tap_->events()) {
            if (is(e, "rejected"))
                ++run.refused;
            if (is(e, "text") && e.ev.value("content", "").find("你好！") != std::string::npos) {
                ++run.sent;
                first = first ? first : e.at;
                last = e.at;
            }
        }
        if (first)
            run.first_to_last_s = ms_since(*first, *last) / 1000;
        return run;
    }

private:
    static json with_limits(int friends, const json& limits)
    {
        json sc = scenario_with_friends(friends);
        sc["limits"] = limits;
        return sc;
    }

    std::string dir_;
    tavrin::sim::SimulatedService svc_;
    std::optional<TranscriptTap> tap_;
};

// The fastest a sender that knew the shape could go: the broadcast's half
// second, and no send before the budget has it.
double refill_floor_s(int n)
{
    double t = 0;
    for (int k = 1; k < n; ++k)
        t = std::max(t + 0.5, k < kRefillBurst ? 0.0 : (k - kRefillBurst + 1) * kRefillS);
    return t;
}

// Budgets of four half a second apart; the send over each starts the block,
// after which the next budget opens.
double block_floor_s(int n)
{
    const int budgets = (n + kBlockBurst - 1) / kBlockBurst;
    const double cycle = kBlockBurst * 0.5 + kBlockS;
    return (budgets - 1) * cycle + ((n - 1) % kBlockBurst) * 0.5;
}

Run broadcast_under(const char* tag, int friends, const json& limits)
{
    Account account(tag, friends, limits);
    tavrin::InlineLoginPrompt prompt;
    tavrin::WebChatClient client(account.service().origin(), prompt, account.dir() + "/.tavrin-login");
    tavrin::install_chat_client(client);
    client.login(true);
    return account.broadcast_to_friends();
}

void print_run(FILE* out, const char* shape, const Run& run, int friends, double floor_s)
{
    std::fprintf(out, "%s: sent %zu of %d, %zu refused requests, first to last send %.1f s against the floor of %.1f s: "
                      "%.3fx%s%s\n",
                 shape, run.sent, friends, run.refused, run.first_to_last_s, floor_s, run.first_to_last_s / floor_s,
                 run.failure.empty() ? "" : "; the broadcast failed: ", run.failure.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    const int friends = static_cast<int>(number_option(argc, argv, "--friends", 40));
    FILE* out = take_report_stream();
    std::fprintf(out, "== 7. one send pace under the service's limit ==\n");
    std::fprintf(out, "machine: %s\n", machine_note().c_str());
    std::fprintf(out,
                 "method: broadcast(Friends) on the calling thread with the real WebChatClient (default settings: pauses of\n"
                 "        10 s doubling), logged in, against the embedded service with scenario limits; the broadcast's pause\n"
                 "        is the plain 0.5 s sleep. Refused = the service's rejected events; times are the transcript's\n"
                 "        events as read from a pipe. Floor: the fastest a sender that knew the shape could reach the last\n");
    std::fprintf(out, "        friend. A fresh service and client (nothing learnt) for each run.\n");

    const Run refill = broadcast_under("pace-refill", friends,
                                       {{"send_burst", kRefillBurst}, {"send_refill_ms", int(kRefillS * 1000)}});
    const double refill_floor = refill_floor_s(friends);
    print_run(out, "refilling budget (5, then one every 2.5 s)", refill, friends, refill_floor);
    const bool refill_met = refill.sent == static_cast<size_t>(friends) && refill.refused <= 3
                            && refill.first_to_last_s <= 1.25 * refill_floor;
    std::fprintf(out, "target <= 3 refused and <= 1.25x the floor: %s\n", refill_met ? "met" : "MISSED");

    const Run block = broadcast_under("pace-block", friends,
                                      {{"send_burst", kBlockBurst}, {"block_ms", int(kBlockS * 1000)}});
    const double block_floor = block_floor_s(friends);
    print_run(out, "blocking budget (4, then 15 s blocked)", block, friends, block_floor);
    std::fprintf(out, "(no target: every budget is found spent by a refusal; the floor's sender is refused %d times)\n",
                 (friends - 1) / kBlockBurst);

    // A reply to a message that arrives while a broadcast to 8 is blocked.
    double latency_s = -1, lifted_s = -1;
    bool reply_first = false;
    {
        Account account("pace-reply", 8, {{"send_burst", kBlockBurst}, {"block_ms", int(kBlockS * 1000)}});
        Dispatching dispatching(account.service().origin(), account.dir());
        std::thread broadcasting([&] {
            try {
                tavrin::broadcast(tavrin::BroadcastAudience::Friends);
            } catch (const std::exception&) {
            }
        });
        auto& tap = account.tap();
        tap.wait([](const auto& evs) { return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return is(e, "rejected"); }); },
                 std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Clock::time_point due = Clock::now();
        account.service().queue_message({{"FromUserName", friend_name(0)}, {"MsgType", 1}, {"Content", "在吗"}}, 0);
        broadcasting.join();
        tap.wait([](const auto& evs) {
            return std::any_of(evs.begin(), evs.end(), [](const auto& e) {
                return is(e, "text") && e.ev.value("content", "").find("您的消息") != std::string::npos;
            });
        }, std::chrono::seconds(120));
        std::optional<Clock::time_point> blocked;
        bool first_seen = false;
        for (const auto& e : tap.events()) {
            if (is(e, "rejected") && !blocked)
                blocked = e.at;
            if (!is(e, "text") || e.at <= due)
                continue;
            const bool reply = e.ev.value("content", "").find("您的消息") != std::string::npos;
            if (!first_seen) {
                first_seen = true;
                reply_first = reply;
            }
            if (reply) {
                latency_s = ms_since(due, e.at) / 1000;
                break;
            }
        }
        if (blocked)
            lifted_s = ms_since(due, *blocked) / 1000 + kBlockS;
        dispatching.stop();
    }
    std::fprintf(out,
                 "reply to a message that arrived 1 s into a block of a broadcast to 8: accepted %.1f s after it arrived\n"
                 "(the block lifted after %.1f s; the pace tries again after 10 s, then 20 s); the first send the service\n"
                 "accepted after the message: %s; target the reply first: %s\n",
                 latency_s, lifted_s, reply_first ? "the reply" : "a broadcast text", reply_first ? "met" : "MISSED");
    std::fprintf(out,
                 "RESULT pace refill_refused=%zu refill_s=%.1f refill_floor_s=%.1f refill_ratio=%.3f block_refused=%zu "
                 "block_s=%.1f block_floor_s=%.1f block_ratio=%.3f reply_s=%.1f reply_first=%d\n",
                 refill.refused, refill.first_to_last_s, refill_floor, refill.first_to_last_s / refill_floor,
                 block.refused, block.first_to_last_s, block_floor, block.first_to_last_s / block_floor, latency_s,
                 reply_first ? 1 : 0);
    return 0;
}
