// The login state kept between runs, so a restart needs no new QR scan.
//
// One hidden file in the working directory, readable by its owner only.
// It is replaced whole (a temporary file renamed over it), so a crash while
// writing leaves the old state or the new one, never half of each. Once the
// service ended the session, the file keeps only what asking the phone to
// confirm a new login needs: the session host, the uin and the cookies.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrin::web {

struct KeptLoginState {
    std::string session_origin;  // e.g. https://wx2.qq.com
    std::string uin;
    std::string sid;
    std::string skey;
    std::string pass_ticket;
    std::string device_id;
    std::string user_name;             // the account's own UserName
    std::vector<std::string> cookies;  // the cookie jar, one line each

    bool operator==(const KeptLoginState&) const = default;

    // Whether it still holds a session to take up again (sid and skey).
    bool has_session() const { return !sid.empty() && !skey.empty(); }
    // Whether the phone can be asked to confirm a new login with it.
    bool can_push() const { return !session_origin.empty() && !uin.empty() && !cookies.empty(); }
    // The same without the session's tokens (sid, skey, pass_ticket, the
    // account's UserName of that session): what a push login needs stays.
    KeptLoginState without_session() const;
};

// None when the file is missing, unreadable or not a state of ours.
std::optional<KeptLoginState> load_kept_login_state(const std::string& path) noexcept;

// Raises std::runtime_error when the state cannot be written; the previous
// file then stays as it was.
void save_kept_login_state(const std::string& path, const KeptLoginState& state);

// Removing a state that is not there is no failure.
void delete_kept_login_state(const std::string& path) noexcept;

}  // namespace tavrin::web
