// What the steps of a fresh login share before its session starts: the
// checks for a cancel or a stop, requests that end at once when either
// comes, and the login's long poll, which a scanned code and a push login
// both wait on, with a floor on its pace.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "chat/login_prompt.h"
#include "chat/web/session.h"

namespace tavrin::web {

class LoginRequests {
public:
    using Clock = std::chrono::steady_clock;

    LoginRequests(SessionCore& core, LoginPrompt& prompt) : core_(core), prompt_(prompt) {}

    // Raises Stopping or Cancelled once the client stops or the person
    // cancelled the prompt.
    void check_cancel();
    // Whether the client stops or the person cancelled: what ends every
    // request of the login at once.
    bool abandoned() const;
    // A pause that a cancel or a stop cuts short (and then raises).
    void pause(std::chrono::milliseconds length);

    // One request of the login, to `role`'s host, with the desktop page as
    // its Referer; a cancel or a stop ends it at once, or `give_up` when it
    // says so (raised as Cancelled, which the caller tells apart).
    HttpResponse ask(HttpRequest request, const Session& role, const std::function<bool()>& give_up = {});

    // The page the login's requests name as their Referer.
    std::string desktop_page() const;

    enum class PollEnd { Confirmed, Expired, OutOfTime };
    struct PollResult {
        PollEnd end = PollEnd::Expired;
        std::string redirect_uri;  // Confirmed
    };
    // Polls the login of `uuid` (tip=1, then 0) until it is confirmed, has
    // expired (400) or `deadline` passed; `scanned` is told of the first
    // 201. Polls start at least a second apart, whatever the service
    // answers, across the uuids of one login.
    PollResult poll(const std::string& uuid, std::optional<Clock::time_point> deadline,
                    const std::function<void()>& scanned);

    static constexpr std::chrono::milliseconds kPollFloor{1000};

private:
    SessionCore& core_;
    LoginPrompt& prompt_;
    std::optional<Clock::time_point> last_poll_;
};

}  // namespace tavrin::web
