// What every session request of the simulated service is checked against (the
// cookies, BaseRequest, pass_ticket and DeviceID of a live session), how its
// query and body are read, and the common shapes of its answers and refusals.
#include "sim/service_state.h"

#include <algorithm>
#include <sstream>

#include "sim/json_depth.h"

namespace tavrin::sim {

namespace {

// Accepts exactly "e" followed by 15 digits, e.g. "e123456789012345".
bool valid_device_id(const std::string& d) {
    return d.size() == 16 && d[0] == 'e' && std::all_of(d.begin() + 1, d.end(), ::isdigit);
}

}  // namespace

// ---- credentials ------------------------------------------------------------

Session* State::find_session(const std::string& sid) {
    // Ended sessions are still found here, so verify can answer with their own end code.
    for (auto& s : sessions)
        if (s->sid == sid) return s.get();
    return nullptr;
}

Verdict State::verify(const httplib::Request& q, const Presented& p) {
    auto cookies = request_cookies(q);
    // An explicit sid wins over the wxsid cookie; with neither, an empty sid is looked up.
    std::string sid = p.sid ? *p.sid : (cookies.count("wxsid") ? cookies["wxsid"] : "");
    Session* s = find_session(sid);
    if (!s) return {nullptr, kBadSession, p.sid ? "Sid names no session" : "no session cookie"};
    if (s->ended) return {nullptr, s->end_code, "the session has ended"};
    // Presented credentials are compared only when given; with several mismatches, the first check
    // in this order decides the reason.
    if (p.uin && *p.uin != uin) return {nullptr, kBadSession, "Uin does not match the session"};
    if (p.skey && *p.skey != s->skey) return {nullptr, kBadSession, "Skey does not match the session"};
    // DeviceID is checked for shape only and is never compared with the session.
    if (p.device && !valid_device_id(*p.device))
        return {nullptr, kBadRequest, "DeviceID is not \"e\" and 15 digits"};
    // All four cookies must be present and equal no matter what the query or body presented;
    // missing and mismatched both answer kBadSession.
    const std::pair<const char*, std::string> wanted[] = {
        {"wxuin", std::to_string(uin)},
        {"wxsid", s->sid},
        {"webwx_data_ticket", s->data_ticket},
        {"webwx_auth_ticket", s->auth_ticket},
    };
    for (const auto& [name, value] : wanted) {
        auto it = cookies.find(name);
        if (it == cookies.end()) return {nullptr, kBadSession, std::string("cookie ") + name + " missing"};
        if (it->second != value)
            return {nullptr, kBadSession, std::string("cookie ") + name + " does not match the session"};
    }
    // Only callers that ask for it check pass_ticket; synccheck does not.
    if (p.check_pass_ticket) {
        if (!p.pass_ticket) return {nullptr, kBadSession, "pass_ticket missing"};
        bool ok = *p.pass_ticket == s->pass_ticket ||
                  (p.pass_ticket_may_be_encoded && *p.pass_ticket == url_encode(s->pass_ticket));
        if (!ok) return {nullptr, kBadSession, "pass_ticket does not match the session"};
    }
    return {s, 0, ""};
}

// BaseRequest of a POST body, pass_ticket from the query.
Verdict State::verify_post(const httplib::Request& q, const json& body) {
    if (!body.is_object() || !body.contains("BaseRequest") || !body["BaseRequest"].is_object())
        return {nullptr, kBadSession, "BaseRequest missing"};
    // pass_ticket comes from the query and, already decoded by param, is compared raw only.
    return verify_base(q, body["BaseRequest"], param(q, "pass_ticket"), false);
}

Verdict State::verify_base(const httplib::Request& q, const json& base, std::optional<std::string> pass_ticket,
                          bool may_be_encoded) {
    Presented p;
    p.uin = as_int(base, "Uin");
    if (!p.uin) return {nullptr, kBadSession, "BaseRequest.Uin missing"};
    // Sid, Skey and DeviceID must be strings; a number in their place is reported as missing.
    for (auto [key, slot] : {std::pair{"Sid", &p.sid}, {"Skey", &p.skey}, {"DeviceID", &p.device}}) {
        if (!base.contains(key) || !base[key].is_string())
            return {nullptr, kBadSession, std::string("BaseRequest.") + key + " missing"};
        *slot = base[key].get<std::string>();
    }
    p.pass_ticket = std::move(pass_ticket);
    p.pass_ticket_may_be_encoded = may_be_encoded;
    return verify(q, p);
}

// Query values decoded as a form decodes them: a '+' that was not encoded turns
// into a space, so tokens must arrive URL-encoded as the live service needs them.
std::optional<std::string> State::param(const httplib::Request& q, const char* key) {
    // Reads the raw target so decoding happens here; the first matching key wins and a key without
    // '=' gives "", e.g. "sid=x%2By" gives "x+y" but "sid=x+y" gives "x y".
    auto mark = q.target.find('?');
    if (mark == std::string::npos) return std::nullopt;
    std::stringstream ss(q.target.substr(mark + 1));
    std::string pair;
    while (std::getline(ss, pair, '&')) {
        auto eq = pair.find('=');
        if (pair.substr(0, eq) != key) continue;
        return eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

std::string State::param_or_empty(const httplib::Request& q, const char* key) {
    return param(q, key).value_or("");
}

// ---- answers ----------------------------------------------------------------

json State::base_response(int ret, const std::string& msg) {
    return {{"Ret", ret}, {"ErrMsg", msg}};
}

void State::answer(httplib::Response& r, json j) {
    // A BaseResponse with Ret 0 is added only when the handler did not set one.
    if (!j.contains("BaseResponse")) j["BaseResponse"] = base_response(0);
    r.set_content(dump(j), kJson);
}

void State::refuse(const httplib::Request& q, httplib::Response& r, int ret, const std::string& reason,
            json extra) {
    reject(q.path, reason);
    // Any BaseResponse already in extra is overwritten by the refusal's own.
    extra["BaseResponse"] = base_response(ret, reason);
    r.set_content(dump(extra), kJson);
}

std::optional<json> State::json_body(const httplib::Request& q, httplib::Response& r) {
    // Depth is checked before parsing, so an over-deep body is refused without being parsed.
    if (too_deep_at(q.body)) {
        refuse(q, r, kBadRequest, "the body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        return std::nullopt;
    }
    // Parsed without exceptions; bad JSON and any top level other than an object are both refused
    // with kBadRequest.
    json body = json::parse(q.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refuse(q, r, kBadRequest, "the body is not a JSON object");
        return std::nullopt;
    }
    return body;
}

std::optional<State::SessionPost> State::session_post(const httplib::Request& q, httplib::Response& r,
                                                      json refused) {
    auto body = json_body(q, r);
    if (!body) return std::nullopt;
    Verdict v = verify_post(q, *body);
    if (!v.session) {
        // A refused session gets the caller's refused JSON along with the BaseResponse; on success
        // the parsed body moves into the result with the session.
        refuse(q, r, v.ret, v.reason, std::move(refused));
        return std::nullopt;
    }
    return SessionPost{std::move(*body), v.session};
}

std::map<std::string, std::string> State::request_cookies(const httplib::Request& q) {
    std::map<std::string, std::string> out;
    auto range = q.headers.equal_range("Cookie");
    // Every Cookie header is merged; a later value of the same name overwrites an earlier one,
    // parts without '=' are skipped and the value is everything after the first '=', e.g. "a=1;
    // b=x=y" gives a "1" and b "x=y".
    for (auto it = range.first; it != range.second; ++it) {
        std::stringstream ss(it->second);
        std::string part;
        while (std::getline(ss, part, ';')) {
            auto b = part.find_first_not_of(' ');
            if (b == std::string::npos) continue;
            part = part.substr(b);
            auto eq = part.find('=');
            if (eq == std::string::npos) continue;
            out[part.substr(0, eq)] = part.substr(eq + 1);
        }
    }
    return out;
}

}  // namespace tavrin::sim
