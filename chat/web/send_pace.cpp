// The account's one pace for sending.
#include "chat/web/send_pace.h"

#include <algorithm>

namespace tavrin::web {

namespace {

constexpr long kTooFast = 1205;

bool too_fast(const ChatError& e) { return e.code() == kTooFast && e.cause() == FailureCause::Refused; }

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

SendPace::Call::Call(SendPace& pace, bool reply, std::uint64_t order, std::chrono::milliseconds patience)
    : pace_(pace), reply_(reply), order_(order), patience_left_(patience)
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
    return Call(*this, reply, next_order_++, settings_.send_patience);
}

std::chrono::milliseconds SendPace::gap() const
{
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(gap_);
}

bool SendPace::may_start(const Call& call, const Place& place, Clock::time_point now,
                         std::optional<Clock::time_point>& wake) const
{
    if (now < resume_at_) {
        wake = resume_at_;
        return false;
    }
    // After a refusal one request finds out whether the limit still holds.
    if (probing_ || *waiting_.begin() != place)
        return false;
    if (call.reply_)
        return true;
    if (replies_open_ > 0)
        return false;
    if (now < last_start_ + gap_) {
        wake = last_start_ + gap_;
        return false;
    }
    return true;
}

void SendPace::request(Call& call, const char* op, bool counted, const std::function<void()>& attempt)
{
    const Place place{call.reply_ ? 0 : 1, call.order_};
    std::unique_lock lock(mutex_);
    while (true) {
        waiting_.insert(place);
        std::optional<Clock::time_point> wake;
        while (!stopped_ && !may_start(call, place, Clock::now(), wake)) {
            if (wake)
                changed_.wait_until(lock, *wake);
            else
                changed_.wait(lock);
            wake.reset();
        }
        waiting_.erase(place);
        // The next in line may be free to go now.
        changed_.notify_all();
        if (stopped_)
            throw ChatError(op, 0, "the client is stopping", FailureCause::Stopping);
        const bool probe = uncertain_;
        probing_ = probe;
        const Clock::time_point started = Clock::now();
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
            if (counted) {
                uncertain_ = false;
                next_pause_ = settings_.first_send_pause;
                learn_from_success(call.reply_);
            }
            lock.unlock();
            changed_.notify_all();
            return;
        }
        if (started < pause_began_) {
            // It was on its way when another refusal paused the account: it
            // waits for that pause like everyone else, at no cost to its patience.
            changed_.notify_all();
            continue;
        }
        const Clock::time_point now = Clock::now();
        learn_from_refusal(now);
        const auto hold = std::min(next_pause_, settings_.longest_send_pause);
        const auto pause = std::min(hold, call.patience_left_);
        next_pause_ = std::min(next_pause_ * 2, settings_.longest_send_pause);
        uncertain_ = true;
        pause_began_ = now;
        if (pause <= std::chrono::milliseconds::zero()) {
            // This call gives up; the account still needs the pause.
            resume_at_ = now + hold;
            lock.unlock();
            changed_.notify_all();
            throw *refused;
        }
        resume_at_ = now + pause;
        call.patience_left_ -= pause;
        lock.unlock();
        changed_.notify_all();
        if (told_) {
            try {
                told_(op, pause);
            } catch (...) {
                // Telling of the pause must never cost the send.
            }
        }
        lock.lock();
    }
}

SendPace::Clock::duration SendPace::bounded_gap(Clock::duration gap) const
{
    const Clock::duration longest = std::max<Clock::duration>(settings_.first_send_gap, settings_.first_send_pause);
    return std::clamp<Clock::duration>(gap, settings_.shortest_send_gap, longest);
}

// At the first refusal of a run the account's budget is spent. Between two
// such refusals, then, the counted sends that went through are what the
// budget gained meanwhile: the time per send it gains is the gap that meets
// the limit seldom (a twentieth more, since the count may be one off). With
// nothing to measure yet the gap doubles, from the first. A run of more than
// one refusal (the first try after a pause refused too) shows a limit that
// blocks outright for a while rather than refills: spacing the sends would
// only slow them, so there is no gap, and that run measures nothing.
void SendPace::learn_from_refusal(Clock::time_point now)
{
    if (refusals_in_run_ > 0) {
        gap_ = Clock::duration::zero();
    } else {
        if (run_began_ && accepted_since_ > 0 && previous_run_ == 1)
            gap_ = bounded_gap((now - *run_began_) * 21 / (20 * accepted_since_));
        else if (!run_began_ || previous_run_ <= 1)
            gap_ = bounded_gap(std::max<Clock::duration>(gap_ * 2, settings_.first_send_gap));
        run_began_ = now;
        accepted_since_ = 0;
    }
    ++refusals_in_run_;
}

// While the other sends go through, their gap narrows towards the shortest,
// by a thirty-second of the way a send, so that a limit that has let go no
// longer slows them and one that has not is met again only seldom.
void SendPace::learn_from_success(bool reply)
{
    ++accepted_since_;
    if (refusals_in_run_ > 0) {
        previous_run_ = refusals_in_run_;
        refusals_in_run_ = 0;
    }
    if (reply || gap_ <= Clock::duration(settings_.shortest_send_gap))
        return;
    const Clock::duration shortest = settings_.shortest_send_gap;
    gap_ = shortest + (gap_ - shortest) * 31 / 32;
}

}  // namespace tavrin::web
