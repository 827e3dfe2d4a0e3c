// The kept login in step with the session. The keeper remembers what the
// file holds, so that the file is written only when that changes: a fresh
// login, new cookies from any answer, a new SKey, the end of the session.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "chat/client_notices.h"
#include "chat/web/kept_login_state.h"

namespace tavrin::web {

class LoginKeeper {
public:
    LoginKeeper(std::string path, std::atomic<ClientNotices*>& notices) : path_(std::move(path)), notices_(notices) {}

    // The state on disk (none when missing or unreadable), remembered as
    // what is kept.
    std::optional<KeptLoginState> load();
    // Writes the state unless it is what the file holds already. A state
    // that cannot be written is told (standard error, and the notices'
    // login_not_kept); the login goes on, and the next change tries again.
    void keep(const KeptLoginState& state);
    // Nothing is kept any more: the file goes.
    void forget();

private:
    std::mutex mutex_;
    const std::string path_;
    std::atomic<ClientNotices*>& notices_;
    std::optional<KeptLoginState> kept_;  // what the file holds, when known
};

}  // namespace tavrin::web
