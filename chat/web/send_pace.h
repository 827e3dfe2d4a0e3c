// The account's one pace for sending. The service limits how fast the
// account sends, not how fast one call does, so every request that sends
// (texts, picture uploads and their sends, friend operations) passes here:
//
// - A refusal as too fast (1205) holds every send for the same pause. When
//   it is over one request tries, and the others wait for its answer: never
//   several knocks at once. While the refusals go on the pauses double from
//   the first to the longest; a send that goes through starts them afresh.
//   A call gives up with the 1205 once its own pauses have used up its
//   patience.
// - A reply (a send made on the thread that runs the handlers) goes before
//   every other send that waits, and the others wait while a reply's call is
//   under way (a picture's upload and its send belong together).
// - The other sends (a broadcast's) learn the limit's pace: after a refusal
//   they are spaced by a gap, which then narrows while they go through. See
//   learn_from_refusal.
// - The client's stop ends every wait at once.
//
// The waits are on the client's stop lock and signal, so that its stop
// wakes them with everything else that waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "chat/web/web_chat_client.h"

namespace tavrin::web {

class SendPace {
public:
    using Clock = std::chrono::steady_clock;
    // Told of each pause the account takes: which operation was refused, for how long.
    using Told = std::function<void(const std::string& operation, std::chrono::milliseconds pause)>;

    SendPace(const WebClientSettings& settings, std::mutex& mutex, std::condition_variable& changed,
             const std::atomic<bool>& stopped, Told told);

    // One send call of the program (a text, a picture with its upload, a
    // friend operation): its place among the sends that wait, and its
    // patience with the limit.
    class Call {
    public:
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        friend class SendPace;
        Call(SendPace& pace, bool reply, std::uint64_t order, std::chrono::milliseconds patience);
        SendPace& pace_;
        const bool reply_;
        const std::uint64_t order_;
        std::chrono::milliseconds patience_left_;
    };

    Call call(bool reply);

    // Makes one request of `call` under the pace: waits for its turn, runs
    // `attempt` (the request, its answer read and checked), and after a
    // refusal as too fast waits and runs it again. `counted`: the request
    // counts against the service's limit (an upload does not). Raises what
    // `attempt` raises, the 1205 once the patience is used up, and Stopping
    // when the client stops.
    void request(Call& call, const char* op, bool counted, const std::function<void()>& attempt);

    // The spacing of the other sends now (zero while nothing was learnt).
    std::chrono::milliseconds gap() const;

private:
    using Place = std::pair<int, std::uint64_t>;  // replies (0) before the others (1), then the oldest

    bool may_start(const Call& call, const Place& place, Clock::time_point now,
                   std::optional<Clock::time_point>& wake) const;
    void learn_from_refusal(Clock::time_point now);
    void learn_from_success(bool reply);
    Clock::duration bounded_gap(Clock::duration gap) const;

    const WebClientSettings settings_;
    std::mutex& mutex_;
    std::condition_variable& changed_;
    const std::atomic<bool>& stopped_;
    const Told told_;

    // All below guarded by mutex_.
    std::uint64_t next_order_ = 0;
    std::set<Place> waiting_;
    int replies_open_ = 0;
    // The account's pause, and whether a send has gone through since the
    // last refusal (until then one request at a time finds out).
    Clock::time_point resume_at_{};
    Clock::time_point pause_began_{};
    bool uncertain_ = false;
    bool probing_ = false;
    std::chrono::milliseconds next_pause_;
    // What the other sends learnt of the limit.
    Clock::time_point last_start_{};
    Clock::duration gap_{};
    std::optional<Clock::time_point> run_began_;  // the first refusal of the latest run of refusals
    long accepted_since_ = 0;                      // counted sends through since then
    int refusals_in_run_ = 0;                      // refusals since the last send went through
    int previous_run_ = 0;                         // how many the run before had
};

}  // namespace tavrin::web
