// The push login, as the service answers it: webwxpushloginurl, on the
// session host, with the uin and the cookies of an earlier login of this
// account, asks the phone to confirm a new login and hands out its uuid,
// which the login's long poll then walks like a QR code's (never scanned:
// confirmed as the scenario says, or expired). The scenario's login.push
// says what the phone does; without it the service offers no push login.
#include "sim/service_state.h"

namespace tavrin::sim {

namespace {

std::string cookie(const httplib::Request& q, const std::string& name) {
    const auto cookies = State::request_cookies(q);
    auto it = cookies.find(name);
    return it == cookies.end() ? "" : it->second;
}

}  // namespace

void State::install_push_login_routes() {
    route(false, std::string(kBin) + "webwxpushloginurl", "webwxpushloginurl", &State::on_pushloginurl);
}

void State::on_pushloginurl(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    const bool desktop = param_or_empty(q, "mod") == "desktop";
    login_requests.push_back({{"endpoint", "webwxpushloginurl"},
                              {"mode", desktop ? "desktop" : "web"},
                              {"referer", q.get_header_value("Referer")}});
    auto say = [&](const std::string& ret, const std::string& msg, const std::string& uuid = "") {
        json answer = {{"ret", ret}, {"msg", msg}};
        if (!uuid.empty()) answer["uuid"] = uuid;
        r.set_content(dump(answer), kJson);
    };
    // The account's uin, and the cookies of a login this service handed out.
    const std::string auth = cookie(q, "webwx_auth_ticket");
    bool known = false;
    for (const auto& s : sessions) known = known || (!auth.empty() && s->auth_ticket == auth);
    if (param_or_empty(q, "uin") != std::to_string(uin) || cookie(q, "wxuin") != std::to_string(uin) || !known) {
        reject(q.path, "uin or the cookies of an earlier login missing or not this account's");
        record({{"event", "push"}, {"answer", "refused"}});
        return say("3", "device authinfo invalid");
    }
    if (!sc.login.push) {
        record({{"event", "push"}, {"answer", "not offered"}});
        return say("1", "push login is not offered");
    }
    if (*sc.login.push == "refuse") {
        record({{"event", "push"}, {"answer", "refused"}});
        return say("3", "device authinfo invalid");
    }
    Qr qr;
    qr.uuid = alnum(random_bytes(10)) + "==";
    qr.desktop = desktop;
    qr.push = true;
    qrs.push_back(qr);
    record({{"event", "push"}, {"answer", "offered"}});
    say("0", "all ok", qr.uuid);
}

}  // namespace tavrin::sim
