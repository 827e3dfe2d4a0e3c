// The account's one pace for sending.
#include "chat/web/send_pace.h"

#include <algorithm>

namespace tavrin::web {

namespace {

constexpr long kTooFast = 1205;

// When replies and the others both wait, this many replies go through in a
// row before one of the others has its turn.
constexpr int kRepliesBeforeTheirTurn = 3;

// A wait behind the replies is told once it has lasted this long: behind
// replies that the limit lets through at once there is nothing to tell.
constexpr std::chrono::seconds kToldBehindRepliesAfter{1};

// Spacing shorter than this, in whole seconds, is not worth a line.
constexpr long long kToldSpacingFrom = 2;

bool too_fast(const ChatError& e) { return e.code() == kTooFast && e.cause() == FailureCause::Refused; }

std::chrono::milliseconds whole_ms(SendPace::Clock::duration d)
{
    return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

SendPace::SendPace(const WebClientSettings& settings, std::mutex& mutex, std::condition_variable& changed,
                   const std::atomic<bool>& stopped, Told told)
    : settings_(settings),
      mutex_(mutex),
      changed_(changed),
      stopped_(stopped),
      told_(std::move(told)),
      next_pause_(settings.first_send_pause)
{
}

SendPace::Call::Call(SendPace& pace, bool reply, std::uint64_t order, Clock::time_point deadline)
    : pace_(pace), reply_(reply), order_(order), deadline_(deadline)
{
}

SendPace::Call::~Call()
{
    if (!reply_)
        return;
    {
        std::lock_guard lock(pace_.mutex_);
        --pace_.replies_open_;
    }
    pace_.changed_.notify_all();
}

SendPace::Call SendPace::call(bool reply)
{
    std::lock_guard lock(mutex_);
    if (reply)
        ++replies_open_;
    return Call(*this, reply, next_order_++, Clock::now() + settings_.send_patience);
}

std::chrono::milliseconds SendPace::gap() const
{
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(gap_);
}

bool SendPace::others_waiting() const { return waiting_.lower_bound({1, 0}) != waiting_.end(); }

bool SendPace::others_turn() const { return replies_in_a_row_ >= kRepliesBeforeTheirTurn && others_waiting(); }

SendPace::Held SendPace::held(const Call& call, const Place& place, bool counted, Clock::time_point now,
                              std::optional<Clock::time_point>& wake) const
{
    if (now < resume_at_) {
        wake = resume_at_;
        return Held::Paused;
    }
    // After a refusal one request finds out whether the limit still holds.
    if (probing_)
        return Held::InLine;
    const bool theirs = others_turn();
    const Place& first = theirs ? *waiting_.lower_bound({1, 0}) : *waiting_.begin();
    if (first != place)
        return !call.reply_ && first.first == 0 ? Held::BehindReplies : Held::InLine;
    if (!call.reply_ && replies_open_ > 0 && !theirs)
        return Held::BehindReplies;
    if (counted && now < last_start_ + gap_) {
        wake = last_start_ + gap_;
        return Held::Spaced;
    }
    return Held::No;
}

void SendPace::tell_waiting(std::unique_lock<std::mutex>& lock, SendWait why, std::chrono::milliseconds spacing)
{
    if (!told_.waiting)
        return;
    lock.unlock();
    try {
        told_.waiting(why, spacing);
    } catch (...) {
        // Telling of the wait must never cost the send.
    }
    lock.lock();
}

void SendPace::wait_for_turn(std::unique_lock<std::mutex>& lock, const Call& call, const Place& place,
                             const char* op, bool counted)
{
    waiting_.insert(place);
    struct Leave {
        SendPace& pace;
        const Place& place;
        ~Leave()
        {
            pace.waiting_.erase(place);
            // The next in line may be free to go now.
            pace.changed_.notify_all();
        }
    } leave{*this, place};
    std::optional<Clock::time_point> behind_replies_since;
    while (true) {
        if (stopped_)
            throw ChatError(op, 0, "the client is stopping", FailureCause::Stopping);
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> wake;
        const Held why = held(call, place, counted, now, wake);
        if (why == Held::No)
            break;
        if (now >= call.deadline_)
            throw ChatError(op, kTooFast, "the sending limit held the send for longer than its patience",
                            FailureCause::Refused);
        if (why == Held::Spaced) {
            const long long seconds = (std::chrono::duration_cast<std::chrono::milliseconds>(gap_).count() + 500) / 1000;
            if (std::exchange(told_spacing_s_, seconds) != seconds && seconds >= kToldSpacingFrom) {
                tell_waiting(lock, SendWait::Spaced, whole_ms(gap_));
                continue;
            }
        } else if (why == Held::BehindReplies) {
            if (!behind_replies_since)
                behind_replies_since = now;
            if (!told_for_replies_) {
                const Clock::time_point tell_at = *behind_replies_since + kToldBehindRepliesAfter;
                if (now >= tell_at) {
                    told_for_replies_ = true;
                    tell_waiting(lock, SendWait::ForReplies, whole_ms(gap_));
                    continue;
                }
                wake = wake ? std::min(*wake, tell_at) : tell_at;
            }
        }
        changed_.wait_until(lock, wake ? std::min(*wake, call.deadline_) : call.deadline_);
    }
    // A send of the others that no reply held back ends a spell of waiting for them.
    if (!call.reply_ && !behind_replies_since)
        told_for_replies_ = false;
}

void SendPace::request(Call& call, const char* op, bool counted, const std::function<void()>& attempt)
{
    const Place place{call.reply_ ? 0 : 1, call.order_};
    std::unique_lock lock(mutex_);
    while (true) {
        wait_for_turn(lock, call, place, op, counted);
        const bool probe = uncertain_;
        probing_ = probe;
        const Clock::time_point started = Clock::now();
        if (counted)
            last_start_ = started;
        lock.unlock();

        // Any other failure says nothing of the limit: the next in line finds out.
        auto failed = [&] {
            lock.lock();
            if (probe)
                probing_ = false;
            lock.unlock();
            changed_.notify_all();
        };
        std::optional<ChatError> refused;
        try {
            attempt();
        } catch (const ChatError& e) {
            if (!too_fast(e)) {
                failed();
                throw;
            }
            refused = e;
        } catch (...) {
            failed();
            throw;
        }

        lock.lock();
        if (probe)
            probing_ = false;
        if (!refused) {
            // An upload says nothing of the limit on sends; only a send that
            // counts shows that the limit has let go.
            if (counted)
                accepted(call, started);
            lock.unlock();
            changed_.notify_all();
            return;
        }
        if (started < pause_began_) {
            // It was on its way when another refusal paused the account: it
            // waits for that pause like everyone else.
            changed_.notify_all();
            continue;
        }
        const Clock::time_point now = Clock::now();
        const Clock::duration hold = refused_now(now);
        if (now + hold > call.deadline_) {
            // This call gives up; the account still needs the whole pause.
            lock.unlock();
            changed_.notify_all();
            throw *refused;
        }
        lock.unlock();
        changed_.notify_all();
        if (told_.paused) {
            try {
                told_.paused(op, whole_ms(hold));
            } catch (...) {
                // Telling of the pause must never cost the send.
            }
        }
        lock.lock();
    }
}

void SendPace::accepted(const Call& call, Clock::time_point started)
{
    if (!call.reply_)
        replies_in_a_row_ = 0;
    else if (others_waiting())
        ++replies_in_a_row_;
    // On its way before the latest refusal came back, it says nothing of
    // what the limit does since.
    if (started < pause_began_)
        return;
    uncertain_ = false;
    next_pause_ = std::max(settings_.first_send_pause, next_pause_ / 2);
    learn_from_success();
}

// The account's pause after a refusal: the next step of the ladder, and
// never shorter than the gap the limit was seen to need.
SendPace::Clock::duration SendPace::refused_now(Clock::time_point now)
{
    learn_from_refusal(now);
    const Clock::duration hold =
        std::min<Clock::duration>(std::max<Clock::duration>(next_pause_, gap_), settings_.longest_send_pause);
    next_pause_ = std::min(next_pause_ * 2, settings_.longest_send_pause);
    uncertain_ = true;
    pause_began_ = now;
    resume_at_ = now + hold;
    return hold;
}

SendPace::Clock::duration SendPace::bounded_gap(Clock::duration gap) const
{
    return std::clamp<Clock::duration>(gap, settings_.shortest_send_gap, settings_.longest_send_pause);
}

// At the first refusal of a run the account's budget is spent. Between two
// such refusals, then, the counted sends that went through are what the
// budget gained meanwhile: the time per send it gains is the gap that meets
// the limit seldom (a twentieth more, since the count may be one off). At
// the very first refusal there is nothing to measure: the first gap.
//
// A run of more than one refusal (the try after a pause refused too) shows
// a limit that either blocks outright for a while or refills slower than
// the pause; until the next run shows which, there is no gap. If only one
// send went through between the two runs, it refills that slowly, and the
// gap is what it gains, up to the longest pause. If several went through at
// once, it blocks, and then a new budget opens all at once: spacing the
// sends would only slow them, so there is no gap.
void SendPace::learn_from_refusal(Clock::time_point now)
{
    if (refusals_in_run_ > 0) {
        gap_ = Clock::duration::zero();
        measured_ = false;
    } else {
        if (!run_began_) {
            gap_ = bounded_gap(settings_.first_send_gap);
            measured_ = false;
        } else if (previous_run_ == 1 || accepted_since_ <= 1) {
            gap_ = bounded_gap((now - *run_began_) * 21 / (20 * std::max(accepted_since_, 1L)));
            measured_ = true;
        } else {
            gap_ = Clock::duration::zero();
            measured_ = false;
        }
        run_began_ = now;
        accepted_since_ = 0;
    }
    if (gap_ == Clock::duration::zero())
        told_spacing_s_ = 0;
    ++refusals_in_run_;
}

// While the sends go through, their gap narrows towards the shortest, so
// that a limit that has let go no longer slows them: a guessed gap by a
// thirty-second of the way a send, a measured one by a five-hundred-and-
// twelfth, so that a limit that holds is met again only every hundred sends
// or so.
void SendPace::learn_from_success()
{
    ++accepted_since_;
    if (refusals_in_run_ > 0) {
        previous_run_ = refusals_in_run_;
        refusals_in_run_ = 0;
    }
    const Clock::duration shortest = settings_.shortest_send_gap;
    if (gap_ <= shortest)
        return;
    gap_ = shortest + (measured_ ? (gap_ - shortest) * 511 / 512 : (gap_ - shortest) * 31 / 32);
}

}  // namespace tavrin::web
