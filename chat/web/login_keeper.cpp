/*
 * Keeps the login state on disk in step with the session while sparing writes. keep compares each
 * state with kept_, the file's known content, and writes only on a real change. A change confined
 * to the cookies is parked in waiting_ until cookies_every_ has passed since written_. It is then
 * written by keep_when_due, a later keep or flush. Order numbers from next_order let keep drop
 * states older than newest_order_. Every member but next_order works under mutex_.
 */
#include "chat/web/login_keeper.h"

#include "chat/web/session.h"
#include "files/private_file.h"

namespace tavrin::web {

namespace {

bool only_cookies_differ(const KeptLoginState& a, const KeptLoginState& b)
{
    // The copy takes b's cookies so that equality tests every other field: equal means the cookies
    // are the only difference.
    KeptLoginState same = a;
    same.cookies = b.cookies;
    return same == b;
}

}  // namespace

std::optional<KeptLoginState> LoginKeeper::load()
{
    std::lock_guard lock(mutex_);
    kept_ = load_kept_login_state(path_);
    last_tried_ = kept_;
    waiting_.reset();
    return kept_;
}

std::uint64_t LoginKeeper::next_order() { return next_order_++; }

void LoginKeeper::keep(const KeptLoginState& state, std::optional<std::uint64_t> order)
{
    // A caller without an order gets a new one. If orders 5 and then 4 arrive in that order, 5
    // raises newest_order_ and 4 is dropped.
    const std::uint64_t mine = order ? *order : next_order();
    std::lock_guard lock(mutex_);
    if (mine < newest_order_)
        return;
    newest_order_ = mine;
    if (kept_ == state) {
        waiting_.reset();
        return;
    }
    // The baseline is last_tried_, not kept_. After a failed write kept_ is empty, yet a
    // cookies-only change relative to the failed state still waits.
    if (last_tried_ && only_cookies_differ(*last_tried_, state) && Clock::now() - written_ < cookies_every_) {
        waiting_ = state;
        return;
    }
    write(state);
}

void LoginKeeper::keep_when_due()
{
    std::lock_guard lock(mutex_);
    if (waiting_ && Clock::now() - written_ >= cookies_every_)
        write(*waiting_);
}

void LoginKeeper::flush()
{
    std::lock_guard lock(mutex_);
    if (waiting_)
        write(*waiting_);
}

void LoginKeeper::write(KeptLoginState state)
{
    // Clearing waiting_ first does not touch state, which is a copy. written_ is set before
    // saving, so a failed write also spaces the next cookies-only write.
    waiting_.reset();
    last_tried_ = state;
    written_ = Clock::now();
    try {
        save_kept_login_state(path_, state);
        kept_ = state;
    } catch (const std::exception& e) {
        // The old file stays as it was, or what it holds is unknown: either
        // way the next change writes again.
        kept_.reset();
        // exchange returns the old flag, so only the first failure in the keeper's life is told.
        if (std::exchange(told_failure_, true))
            return;
        diagnostic(std::string("the login could not be kept for next time: ") + e.what());
        const auto* problem = dynamic_cast<const PrivateFileError*>(&e);
        if (ClientNotices* notices = notices_.load())
            notices->login_not_kept(problem ? problem->problem() : FileProblem::Other);
    }
}

void LoginKeeper::forget()
{
    std::lock_guard lock(mutex_);
    delete_kept_login_state(path_);
    kept_.reset();
    last_tried_.reset();
    waiting_.reset();
    // A fresh order is greater than every order handed out before, so a late keep carrying one of
    // those cannot bring the file back.
    newest_order_ = next_order();
}

}  // namespace tavrin::web
