// The session's cookies as the live service sets them (persistent, HttpOnly,
// and under the live host names with the session host as their Domain, so
// that they reach its push and file hosts too), and the renewal of its
// tickets on a later answer, which a client must follow.
#include "sim/service_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tavrin::sim {

namespace {

// Two days on, in the form cookies take. Spelt out by hand: the embedding
// program may have set a locale with other month names.
std::string expiry() {
    using namespace std::chrono;
    const auto expires = floor<seconds>(system_clock::now()) + hours(48);
    const sys_days day = floor<days>(expires);
    const year_month_day date{day};
    const hh_mm_ss time{expires - day};
    char when[64];
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(when, sizeof when, "%s, %02u-%s-%04d %02d:%02d:%02d GMT", days[weekday{day}.c_encoding()],
                  static_cast<unsigned>(date.day()), months[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return when;
}

// Whether an answer says Ret 0 (or carries no BaseResponse at all).
bool succeeded(const httplib::Response& r) {
    if (r.status != -1 && r.status != 200) return false;  // -1: left for the server to make 200
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return false;
    if (!body.contains("BaseResponse")) return true;
    return as_int(body["BaseResponse"], "Ret") == 0;
}

}  // namespace

void State::set_session_cookies(httplib::Response& r, const Session& s, bool tickets_only) {
    std::vector<std::pair<const char*, std::string>> cookies = {
        {"webwx_data_ticket", s.data_ticket}, {"webwx_auth_ticket", s.auth_ticket}};
    if (!tickets_only) {
        cookies.insert(cookies.begin(), {{"wxuin", std::to_string(uin)}, {"wxsid", s.sid}});
        cookies.push_back({"webwxuvid", s.uvid});
    }
    const std::string domain = live ? "; Domain=" + live->session_host : "";
    const std::string when = expiry();
    for (const auto& [name, value] : cookies)
        r.set_header("Set-Cookie",
                     std::string(name) + "=" + value + domain + "; Path=/; Expires=" + when + "; HttpOnly");
}

void State::renew_if_asked(const std::string& endpoint, httplib::Response& r) {
    auto it = renewals.find(endpoint);
    if (it == renewals.end() || !current || current->ended || !succeeded(r)) return;
    if (--it->second == 0) renewals.erase(it);
    Session& s = *current;
    retired.push_back(s.data_ticket);
    retired.push_back(s.auth_ticket);
    s.data_ticket = b64chars(random_bytes(40)) + "=";
    s.auth_ticket = b64chars(random_bytes(64));
    set_session_cookies(r, s, true);
    if (endpoint == "webwxinit") {
        retired.push_back(s.skey);
        s.skey = "@crypt_" + hex(random_bytes(4)) + "_" + hex(random_bytes(16));
        json body = json::parse(r.body);
        body["SKey"] = s.skey;
        r.set_content(dump(body), kJson);
    }
    record({{"event", "renewed"}, {"path", endpoint}});
}

void SimulatedService::renew_tickets(const std::string& endpoint) {
    std::lock_guard lk(st_->mu);
    const auto& names = endpoint_names();
    if (std::find(names.begin(), names.end(), endpoint) == names.end())
        throw ScenarioError("renew_tickets: no endpoint of the service is called \"" + endpoint + "\"");
    ++st_->renewals[endpoint];
}

}  // namespace tavrin::sim
