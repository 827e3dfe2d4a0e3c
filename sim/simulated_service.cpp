#include "sim/simulated_service.h"

#include <algorithm>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>

#include "sim/scenario.h"

namespace tavrin::sim {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kChunk = 512 * 1024;
constexpr size_t kPage = 1000;
constexpr size_t kBatchMax = 50;
constexpr int64_t kSyncBase = 700000000;
constexpr int kBadSession = 1102;  // credentials that belong to no live session
constexpr int kBadRequest = 1;     // anything else the service refuses
constexpr const char* kAppId = "wx782c26e4c19acffb";
constexpr const char* kJson = "application/json; charset=UTF-8";
constexpr const char* kScript = "text/javascript";
constexpr const char* kBin = "/cgi-bin/mmwebwx-bin/";

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string md5_bytes(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string md5_hex(const std::string& data) { return hex(md5_bytes(data)); }

std::string b64chars(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (unsigned char c : bytes) s += alphabet[c % 64];
    return s;
}

std::string alnum(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (unsigned char c : bytes) s += alphabet[c % 62];
    return s;
}

std::string url_encode(const std::string& s) {
    std::string out;
    static const char* digits = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string html_escape(const std::string& s, bool line_breaks) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\n':
            if (line_breaks) {
                out += "<br/>";
                break;
            }
            [[fallthrough]];
        default: out += c;
        }
    }
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::map<std::string, std::string> parse_cookies(const httplib::Request& q) {
    std::map<std::string, std::string> out;
    auto range = q.headers.equal_range("Cookie");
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

// The service's numbers arrive as JSON numbers or as decimal strings, depending on the client.
std::optional<int64_t> as_int(const json& obj, const std::string& key) {
    if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
    const json& v = obj.at(key);
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}

std::optional<std::string> as_text(const json& obj, const std::string& key) {
    if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
    const json& v = obj.at(key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    return std::nullopt;
}

bool valid_device_id(const std::string& d) {
    return d.size() == 16 && d[0] == 'e' && std::all_of(d.begin() + 1, d.end(), ::isdigit);
}

bool is_group(const std::string& user) { return user.rfind("@@", 0) == 0; }

int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

struct Session {
    int generation = 0;
    std::string sid, skey, pass_ticket, data_ticket, auth_ticket, uvid;
    bool fresh_qr = false;  // issued by a QR login whose webwxinit has not come yet
    bool ended = false;
    int end_code = 1101;
};

struct Qr {
    std::string uuid;
    bool polled = false;
    Clock::time_point first_poll;
    bool scanned = false, confirmed = false, expired = false;
    int last_told = 0;
    std::string ticket;
    bool ticket_used = false;
};

struct Pending {
    std::optional<Clock::time_point> due;  // unset until the stream's clock starts
    int64_t after_ms = 0;
    int64_t order = 0;
    bool is_contact = false;
    json body;
};

struct StreamItem {
    bool is_contact = false;
    json body;
};

struct Upload {
    int64_t total = 0;
    std::string md5;
    int64_t chunks = 1;
    int64_t next = 0;
    std::string data;
};

struct Media {
    int64_t bytes = 0;
    std::string md5;
};

// What a request presents as its credentials; absent parts are not checked.
struct Presented {
    std::optional<int64_t> uin;
    std::optional<std::string> sid, skey, device;
    bool check_pass_ticket = true;
    bool pass_ticket_may_be_encoded = false;
    std::optional<std::string> pass_ticket;
};

struct Verdict {
    Session* session = nullptr;
    int ret = 0;
    std::string reason;
};

}  // namespace

struct SimulatedService::State {
    Scenario sc;
    std::string seed;  // tokens are derived from it when kept logins are honoured
    int64_t uin = 0;
    std::string own;
    json own_record;
    std::vector<json> contacts;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool stopping = false;
    Clock::time_point epoch = Clock::now();
    std::mt19937_64 rng{std::random_device{}()};

    std::vector<std::unique_ptr<Session>> sessions;
    Session* current = nullptr;
    int next_generation = 0;

    std::vector<Qr> qrs;
    bool confirm_next = false;
    std::vector<std::string> handed_tickets;

    std::optional<Clock::time_point> stream_start;
    std::vector<Pending> pending;
    int64_t pending_order = 0;
    std::vector<StreamItem> stream;  // the item at index i has sequence number i + 1
    int64_t delivered_upto = 0;
    bool end_fired = false;
    std::map<std::string, json> friend_requests;  // requester -> RecommendInfo
    std::set<std::string> request_tickets;
    int64_t next_msg_id = 0;
    int token_counter = 0;

    std::map<std::string, Upload> uploads;
    std::map<std::string, Media> media;

    std::map<std::string, std::deque<FaultSpec>> faults;

    std::vector<json> events;
    std::ofstream transcript_out;

    httplib::Server svr;
    std::thread thread;
    int port = 0;

    explicit State(const json& doc) : sc(parse_scenario(doc)) {
        own = sc.account["UserName"];
        std::string fingerprint = md5_hex(dump(doc));
        if (sc.login.honour_kept_state) seed = fingerprint;
        if (sc.account.contains("Uin") && sc.account["Uin"].get<int64_t>() != 0) {
            uin = sc.account["Uin"].get<int64_t>();
        } else {
            uint64_t h = 0;
            for (unsigned char c : md5_bytes("uin|" + fingerprint)) h = h * 131 + c;
            uin = 1000000000 + static_cast<int64_t>(h % 1000000000);
        }
        own_record = sc.account;
        own_record["Uin"] = uin;
        contacts = sc.contacts;
        for (const auto& item : sc.incoming) {
            Pending p;
            p.after_ms = item.after_ms;
            p.order = pending_order++;
            p.is_contact = item.is_contact;
            p.body = item.body;
            note_ticket(p.body);
            pending.push_back(std::move(p));
        }
        for (const auto& f : sc.faults) faults[f.endpoint].push_back(f);
        next_msg_id = 1000000000000000000LL +
                      (std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() %
                       1000000000000LL) *
                          100000;
        if (sc.login.honour_kept_state) current = new_session();
        svr.new_task_queue = [] { return new httplib::ThreadPool(24); };
        svr.set_keep_alive_timeout(1);
        // Headers and body go out in separate writes; without this a kept-alive
        // connection waits on the peer's delayed acknowledgement each time.
        svr.set_tcp_nodelay(true);
        install_routes();
    }

    // ---- tokens ---------------------------------------------------------------

    std::string token_bytes(const std::string& label, size_t n) {
        std::string out;
        if (!seed.empty()) {
            for (int i = 0; out.size() < n; ++i) out += md5_bytes(seed + "|" + label + "|" + std::to_string(i));
        } else {
            while (out.size() < n) {
                uint64_t r = rng();
                out.append(reinterpret_cast<const char*>(&r), sizeof r);
            }
        }
        out.resize(n);
        return out;
    }

    std::string random_bytes(size_t n) {
        std::string out;
        while (out.size() < n) {
            uint64_t r = rng();
            out.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
        out.resize(n);
        return out;
    }

    Session* new_session() {
        auto s = std::make_unique<Session>();
        s->generation = next_generation++;
        std::string g = "g" + std::to_string(s->generation) + ":";
        s->sid = b64chars(token_bytes(g + "sid", 16));
        s->sid[0] = '+';  // as on the live service: it has to be URL-encoded on its way into a query
        s->skey = "@crypt_" + hex(token_bytes(g + "skey1", 4)) + "_" + hex(token_bytes(g + "skey2", 16));
        s->pass_ticket = b64chars(token_bytes(g + "pt", 48));
        s->pass_ticket[4] = '+';
        s->pass_ticket[9] = '/';
        s->data_ticket = b64chars(token_bytes(g + "dt", 40)) + "=";
        s->auth_ticket = b64chars(token_bytes(g + "at", 64));
        s->uvid = hex(token_bytes(g + "uvid", 16));
        sessions.push_back(std::move(s));
        return sessions.back().get();
    }

    // A QR login: with kept logins honoured the live session keeps its tokens,
    // otherwise the earlier session is replaced ("logged in elsewhere").
    Session* session_for_qr_login() {
        if (current && !current->ended && sc.login.honour_kept_state) return current;
        if (current && !current->ended) {
            current->ended = true;
            current->end_code = 1101;
        }
        current = new_session();
        return current;
    }

    void note_ticket(const json& msg) {
        if (msg.contains("RecommendInfo") && msg["RecommendInfo"].value("Ticket", "") != "")
            request_tickets.insert(msg["RecommendInfo"]["Ticket"].get<std::string>());
        if (msg.value("Ticket", "") != "") request_tickets.insert(msg["Ticket"].get<std::string>());
    }

    // ---- transcript ------------------------------------------------------------

    void record(json ev) {
        ev["t_ms"] = ms_between(epoch, Clock::now());
        if (transcript_out.is_open()) {
            transcript_out << dump(ev) << '\n';
            transcript_out.flush();
        }
        events.push_back(std::move(ev));
        cv.notify_all();
    }

    void reject(const std::string& path, const std::string& reason) {
        record({{"event", "rejected"}, {"path", path}, {"reason", reason}});
    }

    // ---- the stream of messages and contact changes ----------------------------

    void tick(Clock::time_point now) {
        if (stream_start && sc.end_session_after_ms && !end_fired &&
            ms_between(*stream_start, now) >= *sc.end_session_after_ms) {
            end_fired = true;
            end_current(sc.end_session_retcode);
        }
        std::vector<size_t> ready;
        for (size_t i = 0; i < pending.size(); ++i)
            if (pending[i].due && *pending[i].due <= now) ready.push_back(i);
        if (ready.empty()) return;
        std::sort(ready.begin(), ready.end(), [&](size_t a, size_t b) {
            if (*pending[a].due != *pending[b].due) return *pending[a].due < *pending[b].due;
            return pending[a].order < pending[b].order;
        });
        for (size_t i : ready) publish(pending[i].is_contact, std::move(pending[i].body));
        std::vector<Pending> rest;
        for (size_t i = 0; i < pending.size(); ++i)
            if (!(pending[i].due && *pending[i].due <= now)) rest.push_back(std::move(pending[i]));
        pending = std::move(rest);
        cv.notify_all();
    }

    void publish(bool is_contact, json body) {
        if (is_contact) {
            upsert_contact(body);
        } else {
            if (body["MsgId"].get<std::string>().empty()) body["MsgId"] = std::to_string(next_msg_id++);
            if (body["CreateTime"].get<int64_t>() == 0) body["CreateTime"] = unix_seconds();
            if (body["ToUserName"].get<std::string>().empty()) body["ToUserName"] = own;
            if (body["NewMsgId"].get<int64_t>() == 0) {
                const std::string id = body["MsgId"];
                if (!id.empty() && id.size() <= 18 && std::all_of(id.begin(), id.end(), ::isdigit))
                    body["NewMsgId"] = std::stoll(id);
            }
            if (body["MsgType"] == 37 && !body["RecommendInfo"]["UserName"].get<std::string>().empty())
                friend_requests[body["RecommendInfo"]["UserName"]] = body["RecommendInfo"];
        }
        stream.push_back({is_contact, std::move(body)});
        cv.notify_all();
    }

    void start_stream(Clock::time_point now) {
        if (stream_start) return;
        stream_start = now;
        for (auto& p : pending)
            if (!p.due) p.due = now + std::chrono::milliseconds(p.after_ms);
    }

    void upsert_contact(const json& rec) {
        for (auto& c : contacts)
            if (c["UserName"] == rec["UserName"]) {
                c = rec;
                return;
            }
        contacts.push_back(rec);
    }

    void end_current(int code) {
        if (!current || current->ended) return;
        current->ended = true;
        current->end_code = code;
        cv.notify_all();
    }

    json sync_key(int64_t seq) const {
        json list = json::array({{{"Key", 1}, {"Val", kSyncBase + seq}},
                                 {{"Key", 2}, {"Val", kSyncBase + 1000 + seq}},
                                 {{"Key", 3}, {"Val", kSyncBase + 17}},
                                 {{"Key", 1000}, {"Val", 1532083897}}});
        return {{"Count", 4}, {"List", list}};
    }

    std::optional<int64_t> seq_from_key(int64_t val) const {
        int64_t seq = val - kSyncBase;
        if (seq < 0 || seq > static_cast<int64_t>(stream.size())) return std::nullopt;
        return seq;
    }

    // ---- contacts --------------------------------------------------------------

    const json* find_contact(const std::string& user) const {
        for (const auto& c : contacts)
            if (c["UserName"] == user) return &c;
        return nullptr;
    }

    const json* find_member(const std::string& user) const {
        for (const auto& c : contacts)
            for (const auto& m : c["MemberList"])
                if (m["UserName"] == user) return &m;
        return nullptr;
    }

    bool known_recipient(const std::string& user) const { return user == own || find_contact(user); }

    bool known_user(const std::string& user) const {
        return known_recipient(user) || find_member(user) || friend_requests.count(user);
    }

    static json listed(json rec) {
        if (is_group(rec["UserName"])) rec["MemberList"] = json::array();
        return rec;
    }

    // ---- credentials -----------------------------------------------------------

    Session* find_session(const std::string& sid) {
        for (auto& s : sessions)
            if (s->sid == sid) return s.get();
        return nullptr;
    }

    Verdict verify(const httplib::Request& q, const Presented& p) {
        auto cookies = parse_cookies(q);
        std::string sid = p.sid ? *p.sid : (cookies.count("wxsid") ? cookies["wxsid"] : "");
        Session* s = find_session(sid);
        if (!s) return {nullptr, kBadSession, p.sid ? "Sid names no session" : "no session cookie"};
        if (s->ended) return {nullptr, s->end_code, "the session has ended"};
        if (p.uin && *p.uin != uin) return {nullptr, kBadSession, "Uin does not match the session"};
        if (p.skey && *p.skey != s->skey) return {nullptr, kBadSession, "Skey does not match the session"};
        if (p.device && !valid_device_id(*p.device))
            return {nullptr, kBadRequest, "DeviceID is not \"e\" and 15 digits"};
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
        if (p.check_pass_ticket) {
            if (!p.pass_ticket) return {nullptr, kBadSession, "pass_ticket missing"};
            bool ok = *p.pass_ticket == s->pass_ticket ||
                      (p.pass_ticket_may_be_encoded && *p.pass_ticket == url_encode(s->pass_ticket));
            if (!ok) return {nullptr, kBadSession, "pass_ticket does not match the session"};
        }
        return {s, 0, ""};
    }

    // BaseRequest of a POST body, pass_ticket from the query.
    Verdict verify_post(const httplib::Request& q, const json& body) {
        if (!body.is_object() || !body.contains("BaseRequest") || !body["BaseRequest"].is_object())
            return {nullptr, kBadSession, "BaseRequest missing"};
        return verify_base(q, body["BaseRequest"], param(q, "pass_ticket"), false);
    }

    Verdict verify_base(const httplib::Request& q, const json& base, std::optional<std::string> pass_ticket,
                        bool may_be_encoded) {
        Presented p;
        p.uin = as_int(base, "Uin");
        if (!p.uin) return {nullptr, kBadSession, "BaseRequest.Uin missing"};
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
    static std::optional<std::string> param(const httplib::Request& q, const char* key) {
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

    static std::string param_or_empty(const httplib::Request& q, const char* key) {
        return param(q, key).value_or("");
    }

    // ---- answers ---------------------------------------------------------------

    static json base_response(int ret, const std::string& msg = "") {
        return {{"Ret", ret}, {"ErrMsg", msg}};
    }

    void answer(httplib::Response& r, json j) {
        if (!j.contains("BaseResponse")) j["BaseResponse"] = base_response(0);
        r.set_content(dump(j), kJson);
    }

    void refuse(const httplib::Request& q, httplib::Response& r, int ret, const std::string& reason,
                json extra = json::object()) {
        reject(q.path, reason);
        extra["BaseResponse"] = base_response(ret, reason);
        r.set_content(dump(extra), kJson);
    }

    std::optional<json> json_body(const httplib::Request& q, httplib::Response& r) {
        json body = json::parse(q.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            refuse(q, r, kBadRequest, "the body is not a JSON object");
            return std::nullopt;
        }
        return body;
    }

    // Holds the request until done() or the deadline, waking for time-driven changes.
    template <class Done>
    void hold(std::unique_lock<std::mutex>& lk, Clock::time_point deadline, Done done) {
        while (!stopping) {
            auto now = Clock::now();
            tick(now);
            if (done(now) || now >= deadline) return;
            cv.wait_for(lk, std::min<Clock::duration>(deadline - now, 50ms));
        }
    }

    // ---- login -----------------------------------------------------------------

    void confirm(Qr& qr) {
        qr.scanned = qr.confirmed = true;
        qr.ticket = alnum(random_bytes(28)) + "@qrticket_0";
        handed_tickets.push_back(qr.ticket);
    }

    // Advances a code along its script; the clock runs from its first poll.
    int qr_code(Qr& qr, Clock::time_point now) {
        if (qr.confirmed) return 200;
        if (qr.expired) return 400;
        if (qr.polled) {
            int64_t el = ms_between(qr.first_poll, now);
            const auto& l = sc.login;
            std::optional<int64_t> scan_at = l.scan_after_ms ? l.scan_after_ms : l.confirm_after_ms;
            auto before_expiry = [&](int64_t t) { return !l.qr_expire_ms || t < *l.qr_expire_ms; };
            if (l.confirm_after_ms && el >= *l.confirm_after_ms && before_expiry(*l.confirm_after_ms)) {
                confirm(qr);
                return 200;
            }
            if (l.qr_expire_ms && el >= *l.qr_expire_ms) {
                qr.expired = true;
                return 400;
            }
            if (scan_at && el >= *scan_at) qr.scanned = true;
        }
        return qr.scanned ? 201 : 408;
    }

    Qr* find_qr(const std::string& uuid) {
        for (auto& qr : qrs)
            if (qr.uuid == uuid) return &qr;
        return nullptr;
    }

    void on_jslogin(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        if (param_or_empty(q, "appid") != kAppId || param_or_empty(q, "fun") != "new") {
            reject(q.path, "appid or fun is not the web session's");
            r.set_content("window.QRLogin.code = 400; window.QRLogin.error = \"bad request\";", kScript);
            return;
        }
        Qr qr;
        qr.uuid = alnum(random_bytes(10)) + "==";
        qrs.push_back(qr);
        r.set_content("window.QRLogin.code = 200; window.QRLogin.uuid = \"" + qr.uuid + "\";", kScript);
    }

    void on_login_poll(const httplib::Request& q, httplib::Response& r) {
        std::unique_lock lk(mu);
        const std::string uuid = param_or_empty(q, "uuid");
        if (!find_qr(uuid)) {
            reject(q.path, "unknown uuid");
            r.set_content("window.code=400;", kScript);
            return;
        }
        auto now = Clock::now();
        {
            Qr& qr = *find_qr(uuid);
            if (!qr.polled) {
                qr.polled = true;
                qr.first_poll = now;
                if (confirm_next) {
                    confirm_next = false;
                    confirm(qr);
                }
            }
        }
        int code = 408;
        // qrs may grow while the lock is released, so the code is found again on each wake.
        hold(lk, now + std::chrono::milliseconds(sc.login.hold_ms), [&](Clock::time_point t) {
            Qr& qr = *find_qr(uuid);
            code = qr_code(qr, t);
            return code == 200 || code == 400 || (code == 201 && qr.last_told != 201);
        });
        Qr& qr = *find_qr(uuid);
        qr.last_told = code;
        if (code == 200) {
            std::string uri = origin() + kBin + "webwxnewloginpage?ticket=" + qr.ticket +
                              "&uuid=" + url_encode(qr.uuid) + "&lang=zh_CN&scan=" + std::to_string(unix_seconds());
            r.set_content("window.code=200;\nwindow.redirect_uri=\"" + uri + "\";", kScript);
        } else if (code == 201) {
            r.set_content("window.code=201;window.userAvatar = 'data:img/jpg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2w==';",
                          kScript);
        } else {
            r.set_content("window.code=" + std::to_string(code) + ";", kScript);
        }
    }

    void on_qr_page(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        std::string uuid = q.matches.size() > 1 ? std::string(q.matches[1]) : "";
        Qr* qr = find_qr(uuid);
        if (!qr) {
            reject(q.path, "unknown uuid");
            r.status = 404;
            return;
        }
        if (!qr->expired) qr->scanned = true;
        cv.notify_all();
        r.set_content(qr->expired ? "expired" : "scanned", "text/plain; charset=UTF-8");
    }

    static std::string login_xml(int ret, const std::string& message, const std::string& rest = "") {
        return "<error><ret>" + std::to_string(ret) + "</ret><message>" + html_escape(message, false) +
               "</message>" + rest + "</error>";
    }

    void on_newloginpage(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        const std::string ticket = param_or_empty(q, "ticket");
        Qr* qr = find_qr(param_or_empty(q, "uuid"));
        if (!qr || !qr->confirmed || ticket.empty() || qr->ticket != ticket || qr->ticket_used) {
            reject(q.path, "ticket and uuid name no confirmed login");
            r.set_content(login_xml(kBadRequest, "invalid ticket"), "text/plain; charset=UTF-8");
            return;
        }
        if (param_or_empty(q, "fun") != "new" || param_or_empty(q, "version") != "v2") {
            reject(q.path, "fun=new&version=v2 missing");
            r.set_content(login_xml(kBadRequest, "bad request"), "text/plain; charset=UTF-8");
            return;
        }
        qr->ticket_used = true;
        if (sc.login.refuse_ret) {
            reject(q.path, "login refused with ret " + std::to_string(*sc.login.refuse_ret));
            r.set_content(login_xml(*sc.login.refuse_ret, sc.login.refuse_message), "text/plain; charset=UTF-8");
            return;
        }
        Session* s = session_for_qr_login();
        s->fresh_qr = true;
        const std::pair<const char*, std::string> cookies[] = {
            {"wxuin", std::to_string(uin)},          {"wxsid", s->sid},
            {"webwx_data_ticket", s->data_ticket},   {"webwx_auth_ticket", s->auth_ticket},
            {"webwxuvid", s->uvid},
        };
        // Persistent cookies, as the live service sets them, so that a client's cookie jar keeps them.
        std::time_t expires = std::time(nullptr) + 2 * 24 * 3600;
        char when[64];
        std::tm tm{};
        gmtime_r(&expires, &tm);
        // Spelt out by hand: the embedding program may have set a locale with other month names.
        static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::snprintf(when, sizeof when, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        for (const auto& [name, value] : cookies)
            r.set_header("Set-Cookie", std::string(name) + "=" + value + "; Path=/; Expires=" + when + "; HttpOnly");
        r.set_content(login_xml(0, "",
                                "<skey>" + s->skey + "</skey><wxsid>" + s->sid + "</wxsid><wxuin>" +
                                    std::to_string(uin) + "</wxuin><pass_ticket>" + url_encode(s->pass_ticket) +
                                    "</pass_ticket><isgrayscale>1</isgrayscale>"),
                      "text/plain; charset=UTF-8");
    }

    // ---- session ---------------------------------------------------------------

    void on_init(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        tick(Clock::now());
        auto body = json_body(q, r);
        if (!body) return;
        Verdict v = verify_post(q, *body);
        if (!v.session) return refuse(q, r, v.ret, v.reason);
        record({{"event", "login"}, {"how", v.session->fresh_qr ? "qr" : "kept"}});
        v.session->fresh_qr = false;
        json list = json::array();
        int persons = 0;
        std::string chat_set;
        for (const auto& c : contacts) {
            const std::string name = c["UserName"];
            bool person = name.rfind('@', 0) == 0 && !is_group(name) && (c["VerifyFlag"].get<int>() & 8) == 0;
            if (is_group(name) || name == "filehelper" || (person && persons++ < 3)) {
                list.push_back(listed(c));
                chat_set += (chat_set.empty() ? "" : ",") + name;
            }
        }
        answer(r, {{"Count", list.size()},
                   {"ContactList", list},
                   {"SyncKey", sync_key(delivered_upto)},
                   {"User", own_record},
                   {"ChatSet", chat_set},
                   {"SKey", v.session->skey},
                   {"ClientVersion", 637927472},
                   {"SystemTime", unix_seconds()},
                   {"GrayScale", 1},
                   {"InviteStartCount", 40},
                   {"MPSubscribeMsgCount", 0},
                   {"MPSubscribeMsgList", json::array()},
                   {"ClickReportInterval", 600000}});
    }

    void on_statusnotify(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        auto body = json_body(q, r);
        if (!body) return;
        Verdict v = verify_post(q, *body);
        if (!v.session) return refuse(q, r, v.ret, v.reason);
        if (as_int(*body, "Code") != 3) return refuse(q, r, kBadRequest, "Code is not 3");
        if (body->value("FromUserName", "") != own || body->value("ToUserName", "") != own)
            return refuse(q, r, kBadRequest, "FromUserName and ToUserName must be the account's own");
        if (!as_text(*body, "ClientMsgId")) return refuse(q, r, kBadRequest, "ClientMsgId missing");
        answer(r, {{"MsgID", std::to_string(next_msg_id++)}});
    }

    void on_getcontact(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        json empty = {{"MemberCount", 0}, {"MemberList", json::array()}, {"Seq", 0}};
        Presented p;
        p.skey = param(q, "skey");
        if (!p.skey) return refuse(q, r, kBadSession, "skey missing", empty);
        p.pass_ticket = param(q, "pass_ticket");
        Verdict v = verify(q, p);
        if (!v.session) return refuse(q, r, v.ret, v.reason, empty);
        std::string seq_text = param_or_empty(q, "seq");
        if (seq_text.empty() || seq_text.size() > 9 || !std::all_of(seq_text.begin(), seq_text.end(), ::isdigit))
            return refuse(q, r, kBadRequest, "seq is not a number", empty);
        size_t seq = std::stoul(seq_text);
        if (seq > contacts.size()) return refuse(q, r, kBadRequest, "seq is past the end of the list", empty);
        json page = json::array();
        size_t end = std::min(contacts.size(), seq + kPage);
        for (size_t i = seq; i < end; ++i) page.push_back(listed(contacts[i]));
        answer(r, {{"MemberCount", page.size()},
                   {"MemberList", page},
                   {"Seq", end < contacts.size() ? static_cast<int64_t>(end) : 0}});
    }

    json record_of(const std::string& user) const {
        if (user == own) return own_record;
        if (const json* c = find_contact(user)) {
            json rec = *c;
            rec["MemberCount"] = rec["MemberList"].size();
            return rec;
        }
        json rec;
        if (const json* m = find_member(user)) {
            rec = parse_contact({{"UserName", user}, {"NickName", (*m)["NickName"]}}, "member");
        } else {
            const json& info = friend_requests.at(user);
            rec = parse_contact({{"UserName", user}, {"NickName", info["NickName"]}}, "requester");
        }
        rec["ContactFlag"] = 0;
        return rec;
    }

    void on_batchgetcontact(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        auto body = json_body(q, r);
        if (!body) return;
        json empty = {{"Count", 0}, {"ContactList", json::array()}};
        Verdict v = verify_post(q, *body);
        if (!v.session) return refuse(q, r, v.ret, v.reason, empty);
        if (!body->contains("List") || !(*body)["List"].is_array())
            return refuse(q, r, kBadRequest, "List missing", empty);
        const json& list = (*body)["List"];
        if (as_int(*body, "Count") != static_cast<int64_t>(list.size()))
            return refuse(q, r, kBadRequest, "Count does not match List", empty);
        if (list.empty() || list.size() > kBatchMax)
            return refuse(q, r, kBadRequest, "List must hold 1 to 50 entries", empty);
        json out = json::array();
        for (const auto& e : list) {
            std::string user = e.is_object() ? e.value("UserName", "") : "";
            if (!known_user(user)) return refuse(q, r, kBadRequest, "unknown UserName in List", empty);
            out.push_back(record_of(user));
        }
        answer(r, {{"Count", out.size()}, {"ContactList", out}});
    }

    void on_synccheck(const httplib::Request& q, httplib::Response& r) {
        std::unique_lock lk(mu);
        auto say = [&](int retcode, int selector) {
            r.set_content("window.synccheck={retcode:\"" + std::to_string(retcode) + "\",selector:\"" +
                              std::to_string(selector) + "\"}",
                          kScript);
        };
        auto now = Clock::now();
        tick(now);
        Presented p;
        p.sid = param(q, "sid");
        p.skey = param(q, "skey");
        p.device = param(q, "deviceid");
        p.check_pass_ticket = false;
        std::string uin_text = param_or_empty(q, "uin");
        if (!p.sid || !p.skey || !p.device || uin_text.empty()) {
            reject(q.path, "sid, skey, uin or deviceid missing");
            return say(kBadSession, 0);
        }
        p.uin = as_int(json{{"u", uin_text}}, "u").value_or(-1);
        Verdict v = verify(q, p);
        if (!v.session) {
            reject(q.path, v.reason);
            return say(v.ret, 0);
        }
        // The key pairs are Key_Val joined by '|'; only Key 1 carries the position.
        std::optional<int64_t> seq;
        std::stringstream ss(param_or_empty(q, "synckey"));
        std::string pair;
        while (std::getline(ss, pair, '|')) {
            auto u = pair.find('_');
            if (u == std::string::npos) continue;
            std::string k = pair.substr(0, u), val = pair.substr(u + 1);
            if (k == "1" && !val.empty() && val.size() < 18 && std::all_of(val.begin(), val.end(), ::isdigit))
                seq = seq_from_key(std::stoll(val));
        }
        if (!seq) {
            reject(q.path, "synckey missing or not one this service gave");
            return say(kBadRequest, 0);
        }
        start_stream(now);
        Session* s = v.session;
        int64_t from = *seq;
        hold(lk, now + std::chrono::milliseconds(sc.login.hold_ms), [&](Clock::time_point) {
            return s->ended || static_cast<int64_t>(stream.size()) > from;
        });
        if (s->ended) return say(s->end_code, 0);
        say(0, static_cast<int64_t>(stream.size()) > from ? 2 : 0);
    }

    void on_sync(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        tick(Clock::now());
        auto body = json_body(q, r);
        if (!body) return;
        Verdict v = verify_post(q, *body);
        if (!v.session) return refuse(q, r, v.ret, v.reason);
        std::optional<int64_t> seq;
        const json& key = body->value("SyncKey", json::object());
        if (key.is_object() && key.contains("List") && key["List"].is_array())
            for (const auto& e : key["List"])
                if (as_int(e, "Key") == 1 && as_int(e, "Val")) seq = seq_from_key(*as_int(e, "Val"));
        if (!seq) return refuse(q, r, kBadRequest, "SyncKey missing or not one this service gave");
        json msgs = json::array(), mods = json::array();
        for (size_t i = *seq; i < stream.size(); ++i)
            (stream[i].is_contact ? mods : msgs).push_back(stream[i].body);
        int64_t upto = static_cast<int64_t>(stream.size());
        delivered_upto = std::max(delivered_upto, upto);
        json k = sync_key(upto);
        answer(r, {{"AddMsgCount", msgs.size()},
                   {"AddMsgList", msgs},
                   {"ModContactCount", mods.size()},
                   {"ModContactList", mods},
                   {"DelContactCount", 0},
                   {"DelContactList", json::array()},
                   {"ModChatRoomMemberCount", 0},
                   {"ModChatRoomMemberList", json::array()},
                   {"ContinueFlag", 0},
                   {"SyncKey", k},
                   {"SyncCheckKey", k},
                   {"SKey", ""}});
    }

    // The message that every accepted send comes back as, from the account itself.
    void echo(int type, const std::string& to, const std::string& content, const std::string& id) {
        json m = parse_message({{"MsgId", id}, {"FromUserName", own}, {"ToUserName", to}, {"MsgType", type},
                                {"Content", html_escape(content, true)}},
                               "echo");
        publish(false, std::move(m));
    }

    // Checks the Msg of a send; returns the refusal reason, empty when it is sound.
    std::string check_msg(const json& body, int type) {
        if (!body.contains("Msg") || !body["Msg"].is_object()) return "Msg missing";
        const json& m = body["Msg"];
        if (as_int(m, "Type") != type) return "Msg.Type is not " + std::to_string(type);
        if (m.value("FromUserName", "") != own) return "Msg.FromUserName is not the account";
        if (!m.contains("ToUserName") || !m["ToUserName"].is_string()) return "Msg.ToUserName missing";
        if (!known_recipient(m["ToUserName"])) return "Msg.ToUserName is no contact of the account";
        if (!as_text(m, "LocalID") || !as_text(m, "ClientMsgId")) return "Msg.LocalID or Msg.ClientMsgId missing";
        return "";
    }

    void on_sendmsg(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        auto body = json_body(q, r);
        if (!body) return;
        Verdict v = verify_post(q, *body);
        if (!v.session) return refuse(q, r, v.ret, v.reason);
        std::string why = check_msg(*body, 1);
        const json& m = body->value("Msg", json::object());
        if (why.empty() && (!m.contains("Content") || !m["Content"].is_string() || m["Content"] == ""))
            why = "Msg.Content missing or empty";
        if (!why.empty()) return refuse(q, r, kBadRequest, why);
        std::string id = std::to_string(next_msg_id++);
        record({{"event", "text"}, {"to", m["ToUserName"]}, {"content", m["Content"]}});
        echo(1, m["ToUserName"], m["Content"], id);
        answer(r, {{"MsgID", id}, {"LocalID", *as_text(m, "LocalID")}});
    }

    void on_sendmsgimg(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        auto body = json_body(q, r);
        if (!body) return;
        Verdict v = verify_post(q, *body);
        if (!v.session) return refuse(q, r, v.ret, v.reason);
        std::string why = check_msg(*body, 3);
        const json& m = body->value("Msg", json::object());
        std::string media_id = m.is_object() ? m.value("MediaId", "") : "";
        if (why.empty() && media_id.empty()) why = "Msg.MediaId missing";
        if (why.empty() && !media.count(media_id)) why = "Msg.MediaId names no finished upload";
        if (!why.empty()) return refuse(q, r, kBadRequest, why);
        std::string id = std::to_string(next_msg_id++);
        const Media& f = media[media_id];
        record({{"event", "picture"}, {"to", m["ToUserName"]}, {"bytes", f.bytes}, {"md5", f.md5}});
        echo(3, m["ToUserName"], "", id);
        answer(r, {{"MsgID", id}, {"LocalID", *as_text(m, "LocalID")}});
    }

    void on_upload(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        json empty = {{"MediaId", ""}, {"StartPos", 0}, {"CDNThumbImgHeight", 0}, {"CDNThumbImgWidth", 0}};
        if (!q.is_multipart_form_data()) return refuse(q, r, kBadRequest, "the body is not multipart/form-data", empty);
        for (const char* field : {"id", "name", "type", "lastModifiedDate", "size", "mediatype", "uploadmediarequest",
                                  "webwx_data_ticket", "pass_ticket", "filename"})
            if (!q.has_file(field)) return refuse(q, r, kBadRequest, std::string("field ") + field + " missing", empty);
        auto field = [&](const char* name) { return q.get_file_value(name).content; };
        json req = json::parse(field("uploadmediarequest"), nullptr, false);
        if (req.is_discarded() || !req.is_object() || !req.contains("BaseRequest") || !req["BaseRequest"].is_object())
            return refuse(q, r, kBadRequest, "uploadmediarequest is not JSON with a BaseRequest", empty);
        Verdict v = verify_base(q, req["BaseRequest"], field("pass_ticket"), true);
        if (!v.session) return refuse(q, r, v.ret, v.reason, empty);
        if (field("webwx_data_ticket") != v.session->data_ticket)
            return refuse(q, r, kBadSession, "webwx_data_ticket does not match the session", empty);

        auto total = as_int(req, "TotalLen");
        std::string why;
        if (as_int(req, "UploadType") != 2) why = "UploadType is not 2";
        else if (as_int(req, "MediaType") != 4) why = "MediaType is not 4";
        else if (!as_text(req, "ClientMediaId")) why = "ClientMediaId missing";
        else if (!total || *total <= 0) why = "TotalLen missing";
        else if (!as_int(req, "StartPos") || !as_int(req, "DataLen")) why = "StartPos or DataLen missing";
        else if (req.value("FromUserName", "") != own) why = "FromUserName is not the account";
        else if (!req.contains("ToUserName") || !req["ToUserName"].is_string() || !known_recipient(req["ToUserName"]))
            why = "ToUserName is no contact of the account";
        else if (!req.contains("FileMd5") || !req["FileMd5"].is_string() || req["FileMd5"].get<std::string>().size() != 32)
            why = "FileMd5 missing";
        else if (field("mediatype") != "pic") why = "mediatype is not pic";
        else if (field("size") != std::to_string(*total)) why = "size does not match TotalLen";
        else if (field("name").empty() || field("type").find('/') == std::string::npos) why = "name or type missing";
        if (!why.empty()) return refuse(q, r, kBadRequest, why, empty);

        const int64_t expected_chunks = (*total + kChunk - 1) / kChunk;
        int64_t chunks = 1, chunk = 0;
        if (q.has_file("chunks") || q.has_file("chunk")) {
            auto c = as_int(json{{"n", field("chunks")}}, "n");
            auto i = as_int(json{{"n", field("chunk")}}, "n");
            if (!c || !i) return refuse(q, r, kBadRequest, "chunks and chunk must both be numbers", empty);
            chunks = *c;
            chunk = *i;
        }
        if (chunks != expected_chunks)
            return refuse(q, r, kBadRequest,
                          "chunks is " + std::to_string(chunks) + ", a file of this size takes " +
                              std::to_string(expected_chunks) + " of 512 KiB",
                          empty);
        const std::string key = *as_text(req, "ClientMediaId");
        const std::string md5 = lower(req["FileMd5"]);
        if (chunk == 0) {
            uploads[key] = Upload{*total, md5, chunks, 0, ""};
        }
        auto it = uploads.find(key);
        if (it == uploads.end() || it->second.next != chunk || it->second.total != *total || it->second.md5 != md5) {
            uploads.erase(key);
            return refuse(q, r, kBadRequest, "chunk " + std::to_string(chunk) + " does not follow the chunks before it",
                          empty);
        }
        Upload& up = it->second;
        const std::string data = field("filename");
        const int64_t want = std::min<int64_t>(kChunk, up.total - chunk * kChunk);
        if (static_cast<int64_t>(data.size()) != want) {
            uploads.erase(it);
            return refuse(q, r, kBadRequest,
                          "chunk " + std::to_string(chunk) + " holds " + std::to_string(data.size()) +
                              " bytes instead of " + std::to_string(want),
                          empty);
        }
        up.data += data;
        up.next++;
        json out = empty;
        out["StartPos"] = static_cast<int64_t>(up.data.size());
        if (up.next == up.chunks) {
            std::string got = md5_hex(up.data);
            int64_t bytes = static_cast<int64_t>(up.data.size());
            uploads.erase(it);
            if (got != md5) return refuse(q, r, kBadRequest, "the file's MD5 does not match FileMd5", empty);
            std::string media_id = "@crypt_" + hex(random_bytes(8)) + "_" + hex(random_bytes(24));
            media[media_id] = Media{bytes, got};
            out["MediaId"] = media_id;
        }
        answer(r, out);
    }

    void on_verifyuser(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lk(mu);
        tick(Clock::now());
        auto body = json_body(q, r);
        if (!body) return;
        Verdict v = verify_post(q, *body);
        if (!v.session) return refuse(q, r, v.ret, v.reason);
        if (body->value("skey", "") != v.session->skey)
            return refuse(q, r, kBadSession, "skey does not match the session");
        auto opcode = as_int(*body, "Opcode");
        if (opcode != 2 && opcode != 3) return refuse(q, r, kBadRequest, "Opcode is neither 2 nor 3");
        const json& list = body->value("VerifyUserList", json());
        if (!list.is_array() || list.empty() || as_int(*body, "VerifyUserListSize") != static_cast<int64_t>(list.size()))
            return refuse(q, r, kBadRequest, "VerifyUserList missing or VerifyUserListSize does not match it");
        const json& scenes = body->value("SceneList", json());
        if (!scenes.is_array() || as_int(*body, "SceneListCount") != static_cast<int64_t>(scenes.size()))
            return refuse(q, r, kBadRequest, "SceneList missing or SceneListCount does not match it");
        if (!body->contains("VerifyContent")) return refuse(q, r, kBadRequest, "VerifyContent missing");
        for (const auto& e : list) {
            std::string user = e.is_object() ? e.value("Value", "") : "";
            if (user.empty() || !e.contains("VerifyUserTicket") || !e["VerifyUserTicket"].is_string())
                return refuse(q, r, kBadRequest, "a VerifyUserList entry lacks Value or VerifyUserTicket");
            if (*opcode == 3) {
                auto fr = friend_requests.find(user);
                if (fr == friend_requests.end()) return refuse(q, r, kBadRequest, "no pending friend request from Value");
                if (fr->second["Ticket"] != e["VerifyUserTicket"])
                    return refuse(q, r, kBadRequest, "VerifyUserTicket is not the pending request's");
            } else if (!known_user(user)) {
                return refuse(q, r, kBadRequest, "Value names no user the account can see");
            }
        }
        for (const auto& e : list) {
            const std::string user = e["Value"];
            record({{"event", "verify"}, {"user", user}, {"opcode", *opcode}, {"ticket", e["VerifyUserTicket"]}});
            if (*opcode == 3) {
                const json info = friend_requests[user];
                friend_requests.erase(user);
                json rec = {{"UserName", user}};
                for (const char* k : {"NickName", "Province", "City", "Signature", "Alias"}) rec[k] = info[k];
                for (const char* k : {"Sex", "VerifyFlag", "AttrStatus"}) rec[k] = info[k];
                publish(true, parse_contact(rec, "requester"));
            }
        }
        answer(r, json::object());
    }

    // ---- control, for tests ----------------------------------------------------

    void queue_l(const json& msg, int after_ms) {
        if (after_ms < 0) throw ScenarioError("queued message: after_ms must not be negative");
        Pending p;
        p.body = parse_message(msg, "queued message");
        p.due = Clock::now() + std::chrono::milliseconds(after_ms);
        p.order = pending_order++;
        note_ticket(p.body);
        pending.push_back(std::move(p));
        tick(Clock::now());
        cv.notify_all();
    }

    void confirm_scan_l() {
        auto now = Clock::now();
        bool any = false;
        for (auto& qr : qrs)
            if (qr_code(qr, now) != 400 && !qr.confirmed) {
                confirm(qr);
                any = true;
            }
        if (!any) confirm_next = true;
        cv.notify_all();
    }

    void inject_l(const json& f) {
        FaultSpec fault = parse_fault(f, "fault");
        faults[fault.endpoint].push_back(fault);
    }

    void install_controls() {
        auto control = [this](const char* path, auto fn) {
            svr.Post(path, [this, fn](const httplib::Request& q, httplib::Response& r) {
                json body = q.body.empty() ? json::object() : json::parse(q.body, nullptr, false);
                if (body.is_discarded() || !body.is_object()) {
                    r.status = 400;
                    r.set_content("{\"error\":\"the body is not a JSON object\"}", kJson);
                    return;
                }
                try {
                    std::lock_guard lk(mu);
                    fn(body);
                    r.set_content("{\"ok\":true}", kJson);
                } catch (const std::exception& e) {
                    r.status = 400;
                    r.set_content(dump({{"error", e.what()}}), kJson);
                }
            });
        };
        control("/sim/confirm", [this](const json&) { confirm_scan_l(); });
        control("/sim/queue", [this](const json& b) {
            if (!b.contains("message")) throw ScenarioError("queued message: \"message\" is missing");
            queue_l(b["message"], b.value("after_ms", 0));
        });
        control("/sim/end", [this](const json& b) { end_current(b.value("retcode", 1101)); });
        control("/sim/fault", [this](const json& b) { inject_l(b); });
        svr.Get("/sim/transcript", [this](const httplib::Request&, httplib::Response& r) {
            std::lock_guard lk(mu);
            r.set_content(dump(json(events)), kJson);
        });
        svr.Get("/sim/secrets", [this](const httplib::Request&, httplib::Response& r) {
            std::lock_guard lk(mu);
            r.set_content(dump(json(secrets_l())), kJson);
        });
    }

    std::vector<std::string> secrets_l() const {
        std::vector<std::string> out;
        for (const auto& s : sessions) {
            for (const auto* v : {&s->sid, &s->skey, &s->pass_ticket, &s->data_ticket, &s->auth_ticket, &s->uvid})
                out.push_back(*v);
            out.push_back(url_encode(s->pass_ticket));
            out.push_back(url_encode(s->sid));
        }
        if (!sessions.empty()) out.push_back(std::to_string(uin));
        out.insert(out.end(), handed_tickets.begin(), handed_tickets.end());
        out.insert(out.end(), request_tickets.begin(), request_tickets.end());
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    // ---- faults and routing ----------------------------------------------------

    std::optional<FaultSpec> take_fault(const std::string& endpoint) {
        std::lock_guard lk(mu);
        auto it = faults.find(endpoint);
        if (it == faults.end() || it->second.empty()) return std::nullopt;
        FaultSpec f = it->second.front();
        if (--it->second.front().count == 0) it->second.pop_front();
        return f;
    }

    using Handler = void (State::*)(const httplib::Request&, httplib::Response&);

    void serve(const std::string& endpoint, Handler h, const httplib::Request& q, httplib::Response& r) {
        auto fault = take_fault(endpoint);
        if (fault) {
            if (fault->answer == "http_500") {
                r.status = 500;
                r.set_content("Internal Server Error", "text/plain");
                return;
            }
            if (fault->answer == "malformed") {
                r.set_content("<html>]]{\"BaseResponse\": oops", endpoint == "webwxnewloginpage" ? "text/plain" : kJson);
                return;
            }
            if (fault->answer == "drop") {
                // Headers go out, then the connection closes without a body.
                r.set_content_provider(
                    64, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
                return;
            }
            if (fault->answer == "delay") {
                std::unique_lock lk(mu);
                cv.wait_for(lk, std::chrono::milliseconds(fault->delay_ms), [&] { return stopping; });
            }
        }
        (this->*h)(q, r);
        if (fault && fault->answer == "truncated") {
            // The full length is announced and half of the body sent before the connection closes.
            std::string whole = std::move(r.body);
            std::string type = r.get_header_value("Content-Type");
            r.body.clear();
            r.headers.erase("Content-Type");
            std::string half = whole.substr(0, whole.size() / 2);
            r.set_content_provider(whole.size(), type, [half](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0 && !half.empty()) sink.write(half.data(), half.size());
                return false;
            });
        }
    }

    void route(bool post, const std::string& path, const std::string& endpoint, Handler h) {
        auto fn = [this, endpoint, h](const httplib::Request& q, httplib::Response& r) { serve(endpoint, h, q, r); };
        if (post) svr.Post(path, fn);
        else svr.Get(path, fn);
    }

    void install_routes() {
        const std::string bin = kBin;
        route(false, "/jslogin", "jslogin", &State::on_jslogin);
        route(false, bin + "login", "login", &State::on_login_poll);
        route(false, bin + "webwxnewloginpage", "webwxnewloginpage", &State::on_newloginpage);
        route(true, bin + "webwxinit", "webwxinit", &State::on_init);
        route(true, bin + "webwxstatusnotify", "webwxstatusnotify", &State::on_statusnotify);
        route(false, bin + "webwxgetcontact", "webwxgetcontact", &State::on_getcontact);
        route(true, bin + "webwxbatchgetcontact", "webwxbatchgetcontact", &State::on_batchgetcontact);
        route(false, bin + "synccheck", "synccheck", &State::on_synccheck);
        route(true, bin + "webwxsync", "webwxsync", &State::on_sync);
        route(true, bin + "webwxsendmsg", "webwxsendmsg", &State::on_sendmsg);
        route(true, bin + "webwxuploadmedia", "webwxuploadmedia", &State::on_upload);
        route(true, bin + "webwxsendmsgimg", "webwxsendmsgimg", &State::on_sendmsgimg);
        route(true, bin + "webwxverifyuser", "webwxverifyuser", &State::on_verifyuser);
        svr.Get("/l/([A-Za-z0-9_=-]+)", [this](const httplib::Request& q, httplib::Response& r) { on_qr_page(q, r); });
        install_controls();
        svr.set_error_handler(httplib::Server::HandlerWithResponse(
            [this](const httplib::Request& q, httplib::Response& r) {
            if (r.status != 404 && r.status != 405) return httplib::Server::HandlerResponse::Unhandled;
            if (q.path.rfind("/sim/", 0) != 0) {
                std::lock_guard lk(mu);
                reject(q.path, "no such endpoint for " + q.method);
            }
            r.set_content("Not Found", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }));
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// ---- the public face -------------------------------------------------------------

SimulatedService::SimulatedService(const json& scenario) : st_(std::make_unique<State>(scenario)) {}

SimulatedService::~SimulatedService() { stop(); }

json SimulatedService::load_scenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError("scenario " + path + ": cannot be read");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        // e.byte is one past the offending byte, counted from 1.
        size_t at = e.byte == 0 ? 0 : std::min<size_t>(e.byte - 1, text.size());
        size_t line = 1, column = 1;
        for (size_t i = 0; i < at; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        std::string why = e.what();
        auto colon = why.find(": ", why.find("column"));
        why = colon == std::string::npos ? "" : " (" + why.substr(colon + 2) + ")";
        throw ScenarioError("scenario " + path + ": malformed JSON at line " + std::to_string(line) + ", column " +
                            std::to_string(column) + why);
    }
    try {
        parse_scenario(doc);
    } catch (const ScenarioError& e) {
        std::string what = e.what();
        const std::string prefix = "scenario: ";
        if (what.rfind(prefix, 0) == 0) what = what.substr(prefix.size());
        throw ScenarioError("scenario " + path + ": " + what);
    }
    return doc;
}

void SimulatedService::start(int port) {
    State& s = *st_;
    if (s.thread.joinable()) throw std::logic_error("the simulated service is already running");
    int bound = port == 0 ? s.svr.bind_to_any_port("127.0.0.1") : (s.svr.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) throw std::runtime_error("the simulated service cannot bind 127.0.0.1:" + std::to_string(port));
    {
        std::lock_guard lk(s.mu);
        s.port = bound;
        s.epoch = Clock::now();
    }
    s.thread = std::thread([&s] { s.svr.listen_after_bind(); });
    for (int i = 0; i < 5000 && !s.svr.is_running(); ++i) std::this_thread::sleep_for(1ms);
    if (!s.svr.is_running()) {
        s.svr.stop();
        s.thread.join();
        throw std::runtime_error("the simulated service did not start listening");
    }
}

void SimulatedService::stop() {
    State& s = *st_;
    if (!s.thread.joinable()) return;
    {
        std::lock_guard lk(s.mu);
        s.stopping = true;
    }
    s.cv.notify_all();
    s.svr.stop();
    s.thread.join();
}

std::string SimulatedService::origin() const {
    std::lock_guard lk(st_->mu);
    return st_->origin();
}

void SimulatedService::set_transcript_file(const std::string& path) {
    std::lock_guard lk(st_->mu);
    st_->transcript_out.close();
    st_->transcript_out.open(path, std::ios::trunc);
    if (!st_->transcript_out) throw std::runtime_error("cannot write the transcript to " + path);
    for (const auto& ev : st_->events) st_->transcript_out << dump(ev) << '\n';
    st_->transcript_out.flush();
}

std::vector<json> SimulatedService::transcript() const {
    std::lock_guard lk(st_->mu);
    return st_->events;
}

bool SimulatedService::wait_for_event(const std::function<bool(const json&)>& pred,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, timeout, [&] {
        return std::any_of(st_->events.begin(), st_->events.end(), pred);
    });
}

void SimulatedService::confirm_scan() {
    std::lock_guard lk(st_->mu);
    st_->confirm_scan_l();
}

void SimulatedService::queue_message(const json& add_msg, int after_ms) {
    std::lock_guard lk(st_->mu);
    st_->queue_l(add_msg, after_ms);
}

void SimulatedService::end_session(int retcode) {
    std::lock_guard lk(st_->mu);
    st_->end_current(retcode);
}

void SimulatedService::inject_fault(const json& fault) {
    std::lock_guard lk(st_->mu);
    st_->inject_l(fault);
}

std::vector<std::string> SimulatedService::secrets() const {
    std::lock_guard lk(st_->mu);
    return st_->secrets_l();
}

}  // namespace tavrin::sim
