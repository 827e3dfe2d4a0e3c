// The account's one pace for sending. The service limits how fast the
// account sends, not how fast one call does, so every request that sends
// (texts, picture uploads and their sends, friend operations) passes here:
//
// - A refusal as too fast (1205) holds every send for the same pause. When
//   it is over one request tries, and the others wait for its answer: never
//   several knocks at once. While the refusals go on the pauses double from
//   the first to the longest; each send that goes through brings the next
//   pause down one step. A send that was already on its way when a refusal
//   came back changes nothing of that refusal's pause, whatever its answer.
// - Once the account has met the limit every send is spaced by a gap, which
//   narrows while they go through (see learn_from_refusal); a pause is never
//   shorter than the gap.
// - A reply (a send made on the thread that runs the handlers) goes before
//   the other sends that wait, and the others wait while a reply's call is
//   under way (a picture's upload and its send belong together); but when
//   both wait, every fourth send that goes through is one of the others, so
//   that a broadcast moves while friends keep writing.
// - A call's patience counts all the time it waits, for whatever reason. It
//   gives up with the 1205 once the next try would come after its patience;
//   the account's pause stays what it is for the others.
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

#include "chat/client_notices.h"
#include "chat/web/web_chat_client.h"

namespace tavrin::web {

class SendPace {
public:
    using Clock = std::chrono::steady_clock;
    // What the pace tells as sends wait; either may be empty.
    struct Told {
        // Each pause the account takes: which operation was refused, for how long.
        std::function<void(const std::string& operation, std::chrono::milliseconds pause)> paused;
        // A wait of another kind begins (see ClientNotices::send_waiting).
        std::function<void(SendWait why, std::chrono::milliseconds spacing)> waiting;
    };

    SendPace(const WebClientSettings& settings, std::mutex& mutex, std::condition_variable& changed,
             const std::atomic<bool>& stopped, Told told);

    // One send call of the program (a text, a picture with its upload, a
    // friend operation): its place among the sends that wait, and its
    // patience with the limit, from the moment it is made.
    class Call {
    public:
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        friend class SendPace;
        Call(SendPace& pace, bool reply, std::uint64_t order, Clock::time_point deadline);
        SendPace& pace_;
        const bool reply_;
        const std::uint64_t order_;
        const Clock::time_point deadline_;
    };

    Call call(bool reply);

    // Makes one request of `call` under the pace: waits for its turn, runs
    // `attempt` (the request, its answer read and checked), and after a
    // refusal as too fast waits and runs it again. `counted`: the request
    // counts against the service's limit (an upload does not). Raises what
    // `attempt` raises, the 1205 once the patience is used up, and Stopping
    // when the client stops.
    void request(Call& call, const char* op, bool counted, const std::function<void()>& attempt);

    // The spacing of the sends now (zero while nothing was learnt).
    std::chrono::milliseconds gap() const;

private:
    using Place = std::pair<int, std::uint64_t>;  // replies (0) before the others (1), then the oldest
    // Why a request may not start yet.
    enum class Held { No, Paused, InLine, BehindReplies, Spaced };

    Held held(const Call& call, const Place& place, bool counted, Clock::time_point now,
              std::optional<Clock::time_point>& wake) const;
    bool others_turn() const;
    bool others_waiting() const;
    // Waits until `place` may start; raises Stopping, or the 1205 once the
    // patience is over.
    void wait_for_turn(std::unique_lock<std::mutex>& lock, const Call& call, const Place& place, const char* op,
                       bool counted);
    void tell_waiting(std::unique_lock<std::mutex>& lock, SendWait why, std::chrono::milliseconds spacing);
    void accepted(const Call& call, Clock::time_point started);
    Clock::duration refused_now(Clock::time_point now);
    void learn_from_refusal(Clock::time_point now);
    void learn_from_success();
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
    // Replies that went through in a row while another send waited.
    int replies_in_a_row_ = 0;
    // The account's pause, and whether a send has gone through since the
    // last refusal (until then one request at a time finds out).
    Clock::time_point resume_at_{};
    Clock::time_point pause_began_{};
    bool uncertain_ = false;
    bool probing_ = false;
    std::chrono::milliseconds next_pause_;
    // What the sends learnt of the limit.
    Clock::time_point last_start_{};
    Clock::duration gap_{};
    bool measured_ = false;                        // the gap was measured, not guessed
    std::optional<Clock::time_point> run_began_;  // the first refusal of the latest run of refusals
    long accepted_since_ = 0;                      // counted sends through since then
    int refusals_in_run_ = 0;                      // refusals since the last send went through
    int previous_run_ = 0;                         // how many the run before had
    // What was told of the waits: the spacing in whole seconds, and whether
    // the others were told that they wait for the replies.
    long long told_spacing_s_ = 0;
    bool told_for_replies_ = false;
};

}  // namespace tavrin::web
