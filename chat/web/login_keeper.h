// The kept login in step with the session. The keeper remembers what the
// file holds, so that the file is written only when that changes: a fresh
// login, new keys (sid, SKey ...), the end of the session at once; new
// cookies alone at most once in a while, since answers may renew them
// every few seconds and each write syncs the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "chat/client_notices.h"
#include "chat/web/kept_login_state.h"

namespace tavrin::web {

class LoginKeeper {
public:
    using Clock = std::chrono::steady_clock;
    // `cookies_every`: how long a change of the cookies alone waits after
    // the last write.
    LoginKeeper(std::string path, std::atomic<ClientNotices*>& notices,
                std::chrono::milliseconds cookies_every = std::chrono::minutes(1))
        : path_(std::move(path)), notices_(notices), cookies_every_(cookies_every)
    {
    }

    // The state on disk (none when missing or unreadable), remembered as
    // what is kept.
    std::optional<KeptLoginState> load();
    // Where a state taken now stands among the states kept: take it
    // together with the state (under the lock that guards what the state is
    // made of), so that a state written late never replaces a newer one.
    std::uint64_t next_order();
    // Writes the state unless it is what the file holds already, or a newer
    // one was kept (`order` from next_order; none: it is the newest). A
    // state that differs from the kept one in its cookies only waits until
    // `cookies_every` has passed since the last write; the newest such
    // state is then written by keep_when_due, a later keep or flush. A
    // state that cannot be written is told, the first time in a run
    // (standard error, and the notices' login_not_kept); the login goes on,
    // and the next change tries again.
    void keep(const KeptLoginState& state, std::optional<std::uint64_t> order = std::nullopt);
    // Writes a state that waits for its time, once that has come.
    void keep_when_due();
    // Writes a state that waits, now.
    void flush();
    // Nothing is kept any more: the file goes.
    void forget();

private:
    void write(KeptLoginState state);  // mutex_ held; a copy, since it may be waiting_'s

    std::mutex mutex_;
    const std::string path_;
    std::atomic<ClientNotices*>& notices_;
    const std::chrono::milliseconds cookies_every_;
    std::atomic<std::uint64_t> next_order_{1};
    // Guarded by mutex_.
    std::uint64_t newest_order_ = 0;
    std::optional<KeptLoginState> kept_;  // what the file holds, when known
    std::optional<KeptLoginState> waiting_;  // newer cookies, waiting for their time
    std::optional<KeptLoginState> last_tried_;  // the latest write's, whether it failed or not
    Clock::time_point written_{};
    bool told_failure_ = false;
};

}  // namespace tavrin::web
