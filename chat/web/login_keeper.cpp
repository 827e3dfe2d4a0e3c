#include "chat/web/login_keeper.h"

#include "chat/web/session.h"
#include "files/private_file.h"

namespace tavrin::web {

std::optional<KeptLoginState> LoginKeeper::load()
{
    std::lock_guard lock(mutex_);
    kept_ = load_kept_login_state(path_);
    return kept_;
}

void LoginKeeper::keep(const KeptLoginState& state)
{
    std::lock_guard lock(mutex_);
    if (kept_ == state)
        return;
    try {
        save_kept_login_state(path_, state);
        kept_ = state;
    } catch (const std::exception& e) {
        // The old file stays as it was, or what it holds is unknown: either
        // way the next change writes again.
        kept_.reset();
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
}

}  // namespace tavrin::web
