/*
 * Shared request plumbing for a fresh login. check_cancel and abandoned look at the core's stop
 * flag and the prompt's cancel, and pause sleeps in slices that watch both. ask sends one login
 * request with the desktop page as Referer and an abort hook. poll drives the long poll through
 * ask and spaces polls by kPollFloor using last_poll_. Because last_poll_ is a member, that
 * spacing holds across calls on one object.
 */
#include "chat/web/login_requests.h"

#include <algorithm>

namespace tavrin::web {

namespace {

// The desktop client's page, which its login requests name as their Referer.
constexpr const char* kDesktopPageQuery = "/?&lang=zh_CN&target=t";

}  // namespace

void LoginRequests::check_cancel()
{
    // Stopping is checked first, so a stop that comes together with a cancel is raised as
    // Stopping.
    if (core_.stopped)
        throw ChatError("login", 0, "the client is stopping", FailureCause::Stopping);
    if (prompt_.cancelled())
        throw ChatError("login", 0, "the login was cancelled", FailureCause::Cancelled);
}

bool LoginRequests::abandoned() const { return core_.stopped || prompt_.cancelled(); }

void LoginRequests::pause(std::chrono::milliseconds length)
{
    // The prompt is asked, not told: look in on it every tenth of a second.
    const auto until = Clock::now() + length;
    while (!abandoned()) {
        const auto now = Clock::now();
        if (now >= until)
            return;
        // Each wait is the time left plus 1 ms, at most 100 ms. The extra millisecond keeps
        // rounding down from leaving now just short of until. For example, 250 ms left waits 100,
        // 100, then 51.
        core_.wait_for(std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1),
            std::chrono::milliseconds(100)));
    }
    // The loop ends here only when the login is abandoned, so this always raises.
    check_cancel();
}

std::string LoginRequests::desktop_page() const
{
    const ServiceEndpoints& endpoints = core_.endpoints;
    // With live endpoints the page is on a fixed host rather than on the login origin.
    return (endpoints.live() ? std::string("https://wx.qq.com") : endpoints.login_origin()) + kDesktopPageQuery;
}

HttpResponse LoginRequests::ask(HttpRequest request, const Session& role, const std::function<bool()>& give_up)
{
    request.headers.push_back("Referer: " + desktop_page());
    // A cancel or a stop ends a request at once, not at its timeout.
    request.abort = [this, give_up] { return abandoned() || (give_up && give_up()); };
    try {
        return core_.perform("login", std::move(request), role);
    } catch (const ChatError&) {
        // A real cancel or stop is raised here as such. Any other failure, including one aborted
        // by give_up, is rethrown unchanged.
        check_cancel();
        throw;
    }
}

LoginRequests::PollResult LoginRequests::poll(const std::string& uuid, std::optional<Clock::time_point> deadline,
                                             const std::function<void()>& scanned)
{
    const ServiceEndpoints& endpoints = core_.endpoints;
    Session login_role;
    login_role.origin = endpoints.login_origin();
    // Without a deadline the poll is never out of time.
    auto out_of_time = [&] { return deadline && Clock::now() >= *deadline; };
    bool told_scanned = false;
    // tip is 1 for the first poll of this call and 0 after the first answer.
    int tip = 1;
    while (true) {
        check_cancel();
        // A service (or a proxy) that answers at once must not make this a
        // storm of requests.
        if (last_poll_) {
            // Example: a poll that comes 300 ms after the previous one began waits 700 ms first.
            const auto next = *last_poll_ + kPollFloor;
            const auto now = Clock::now();
            if (now < next)
                pause(std::chrono::duration_cast<std::chrono::milliseconds>(next - now));
        }
        if (out_of_time())
            return {PollEnd::OutOfTime, {}};
        last_poll_ = Clock::now();
        HttpRequest request;
        request.url = endpoints.login_origin() + kCgiPath + "login?loginicon=true&uuid=" + url_encode(uuid)
                      + "&tip=" + std::to_string(tip) + "&r=" + std::to_string(~now_ms())
                      + "&_=" + std::to_string(now_ms());
        request.timeout = core_.settings.long_poll_timeout;
        HttpResponse r;
        try {
            r = ask(std::move(request), login_role, out_of_time);
        } catch (const ChatError& e) {
            // A cancel or stop would already have been raised inside ask. A Cancelled error with
            // the deadline passed therefore comes from the out_of_time abort.
            if (e.cause() == FailureCause::Cancelled && out_of_time())
                return {PollEnd::OutOfTime, {}};
            throw;
        }
        LoginPollAnswer answer = parsed("login", [&] { return parse_login_poll(r.body); });
        tip = 0;
        switch (answer.code) {
        // 408 means nothing yet: poll again, paced by the floor.
        case 408: continue;
        // 201 means scanned but not yet confirmed; scanned is called on the first one only.
        case 201:
            if (!told_scanned) {
                told_scanned = true;
                if (scanned)
                    scanned();
            }
            continue;
        case 400: return {PollEnd::Expired, {}};
        case 200: return {PollEnd::Confirmed, answer.redirect_uri};
        default: throw ChatError("login", answer.code, "unexpected answer while waiting for the login");
        }
    }
}

}  // namespace tavrin::web
