// What every room of the simulated service shares: the small text and number
// helpers, the state's construction, the session tokens, the transcript, the
// stream of messages and contact changes that synccheck and webwxsync serve,
// and the lookups of the account's contacts.
#include "sim/service_state.h"

#include <algorithm>

#include "files/digest.h"

namespace tavrin::sim {

namespace {

// This offset is added to a stream position to form the sync key values; seq_from_key subtracts
// it.
constexpr int64_t kSyncBase = 700000000;

}  // namespace

// Compact output. Invalid UTF-8 is replaced instead of throwing, so any stored text can be dumped.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string md5_bytes(const std::string& data) { return digest_of(DigestKind::Md5, data); }

// Lowercase hex, two digits per byte, so md5_hex matches a lowercased FileMd5.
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

// Each byte maps to one character by c % 64. This is not an encoding of the bytes: n bytes give n
// characters.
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
        // Letters, digits and - _ . ~ are kept, and every other byte is percent-encoded in
        // uppercase hex, e.g. "+" becomes %2B.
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
        // A newline becomes <br/> only when line_breaks is set; otherwise it falls through and is
        // kept.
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

// The service's numbers arrive as JSON numbers or as decimal strings, depending on the client.
std::optional<int64_t> as_int(const json& obj, const std::string& key) {
    if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
    const json& v = obj.at(key);
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // At most 18 digits keeps the value below the int64 limit, so stoll cannot throw. A sign,
        // space or decimal point fails the digit test.
        if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}

std::optional<std::string> as_text(const json& obj, const std::string& key) {
    if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
    const json& v = obj.at(key);
    if (v.is_string()) return v.get<std::string>();
    // An integer becomes its decimal string, e.g. 7 becomes "7".
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    return std::nullopt;
}

bool is_group(const std::string& user) { return user.rfind("@@", 0) == 0; }

int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// ---- the state --------------------------------------------------------------

SimulatedService::State::State(const json& doc) : sc(parse_scenario(doc)) {
    // own is the account's UserName, and the MD5 of the whole document is its fingerprint.
    own = sc.account["UserName"];
    std::string fingerprint = md5_hex(dump(doc));
    // Tokens are seeded from the document only when kept logins are honoured, so the same scenario
    // then yields the same session tokens across restarts.
    if (sc.login.honour_kept_state) seed = fingerprint;
    if (sc.account.contains("Uin") && sc.account["Uin"].get<int64_t>() != 0) {
        uin = sc.account["Uin"].get<int64_t>();
    } else {
        uint64_t h = 0;
        // Without a nonzero Uin, one is derived from the fingerprint: the hash modulo 10^9 plus
        // 10^9 lands between 1000000000 and 1999999999.
        for (unsigned char c : md5_bytes("uin|" + fingerprint)) h = h * 131 + c;
        uin = 1000000000 + static_cast<int64_t>(h % 1000000000);
    }
    own_record = sc.account;
    own_record["Uin"] = uin;
    contacts = sc.contacts;
    for (const auto& item : sc.incoming) {
        Pending p;
        p.after_ms = item.after_ms;
        // pending_order keeps the scenario's order as the tiebreak when two items fall due at the
        // same time.
        p.order = pending_order++;
        p.is_contact = item.is_contact;
        p.raw = item.raw;
        p.body = item.body;
        // Raw items are not inspected, so their tickets are not collected.
        if (!p.raw) note_ticket(p.body);
        pending.push_back(std::move(p));
    }
    for (const auto& f : sc.faults) faults[f.endpoint].push_back(f);
    answerers = sc.answerers;
    if (sc.limits) send_tokens = sc.limits->burst;
    // Message ids start at 10^18 plus (current milliseconds modulo 10^12) times 100000. The
    // largest possible start is below 1.1 * 10^18, well within int64.
    next_msg_id = 1000000000000000000LL +
                  (std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() %
                   1000000000000LL) *
                      100000;
    // With kept logins honoured, a session exists from construction on, before any QR login.
    if (sc.login.honour_kept_state) current = new_session();
}

// ---- tokens -----------------------------------------------------------------

std::string State::token_bytes(const std::string& label, size_t n) {
    std::string out;
    // When seeded, each 16-byte MD5 block of seed, label and counter is appended, e.g. 48 bytes
    // take counters 0, 1 and 2. When unseeded, rng supplies 8 bytes per draw. Both are cut to n.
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

std::string State::random_bytes(size_t n) {
    std::string out;
    while (out.size() < n) {
        uint64_t r = rng();
        out.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    out.resize(n);
    return out;
}

Session* State::new_session() {
    auto s = std::make_unique<Session>();
    s->generation = next_generation++;
    // The generation prefix in every label gives each session different tokens even from the same
    // seed.
    std::string g = "g" + std::to_string(s->generation) + ":";
    s->sid = b64chars(token_bytes(g + "sid", 16));
    s->sid[0] = '+';  // as on the live service: it has to be URL-encoded on its way into a query
    s->skey = "@crypt_" + hex(token_bytes(g + "skey1", 4)) + "_" + hex(token_bytes(g + "skey2", 16));
    s->pass_ticket = b64chars(token_bytes(g + "pt", 48));
    // The fixed '+' and '/', like the sid's '+', are characters that url_encode escapes.
    s->pass_ticket[4] = '+';
    s->pass_ticket[9] = '/';
    s->data_ticket = b64chars(token_bytes(g + "dt", 40)) + "=";
    s->auth_ticket = b64chars(token_bytes(g + "at", 64));
    s->uvid = hex(token_bytes(g + "uvid", 16));
    sessions.push_back(std::move(s));
    return sessions.back().get();
}

// A QR login: with kept logins honoured the live session keeps its tokens,
// otherwise the earlier session is replaced ("logged in elsewhere"). With
// rename_each_login every one after the first hands out new user names.
Session* State::session_for_qr_login() {
    // The increment comes after the test, so the first QR login renames nothing. The second raises
    // naming to 1 and clears scenario_name_of, and so on.
    if (sc.login.rename_each_login && qr_logins++ > 0) {
        ++naming;
        scenario_name_of.clear();
    }
    // A live session is reused only when kept logins are honoured; otherwise it is ended with 1101
    // and replaced.
    if (current && !current->ended && sc.login.honour_kept_state) return current;
    if (current && !current->ended) {
        current->ended = true;
        current->end_code = 1101;
    }
    current = new_session();
    return current;
}

// Tickets are collected from both the message's RecommendInfo and its own Ticket field; empty
// tickets are skipped.
void State::note_ticket(const json& msg) {
    if (msg.contains("RecommendInfo") && msg["RecommendInfo"].value("Ticket", "") != "")
        request_tickets.insert(msg["RecommendInfo"]["Ticket"].get<std::string>());
    if (msg.value("Ticket", "") != "") request_tickets.insert(msg["Ticket"].get<std::string>());
}

// ---- transcript -------------------------------------------------------------

void State::record(json ev) {
    ev["t_ms"] = ms_between(epoch, Clock::now());
    // The transcript names users as the session knew them, and the scenario's name beside a renamed one.
    for (const char* key : {"to", "user"}) {
        if (!ev.contains(key) || !ev[key].is_string()) continue;
        const std::string scenario_name = ev[key];
        const std::string session_name = name_out(scenario_name);
        if (session_name == scenario_name) continue;
        ev[key] = session_name;
        ev["known_as"] = scenario_name;
    }
    // Each event is flushed so the file holds every event so far, and waiters on cv are woken for
    // it.
    if (transcript_out.is_open()) {
        transcript_out << dump(ev) << '\n';
        transcript_out.flush();
    }
    events.push_back(std::move(ev));
    cv.notify_all();
}

void State::reject(const std::string& path, const std::string& reason) {
    record({{"event", "rejected"}, {"path", path}, {"reason", reason}});
}

// ---- the stream of messages and contact changes -----------------------------

void State::tick(Clock::time_point now) {
    // The session end fires only once, measured from the stream's start rather than from
    // construction.
    if (stream_start && sc.end_session_after_ms && !end_fired &&
        ms_between(*stream_start, now) >= *sc.end_session_after_ms) {
        end_fired = true;
        end_current(sc.end_session_retcode);
    }
    std::vector<size_t> ready;
    for (size_t i = 0; i < pending.size(); ++i)
        if (pending[i].due && *pending[i].due <= now) ready.push_back(i);
    if (ready.empty()) return;
    // Items are published in due order, and in scenario order among equal due times.
    std::sort(ready.begin(), ready.end(), [&](size_t a, size_t b) {
        if (*pending[a].due != *pending[b].due) return *pending[a].due < *pending[b].due;
        return pending[a].order < pending[b].order;
    });
    for (size_t i : ready) {
        if (pending[i].removal) publish_removal(pending[i].body["UserName"]);
        else if (pending[i].raw) publish_raw(pending[i].is_contact, std::move(pending[i].body));
        else publish(pending[i].is_contact, std::move(pending[i].body));
    }
    // The published bodies were moved out, but this filter reads only due, so it still sees them
    // as ready and drops them.
    std::vector<Pending> rest;
    for (size_t i = 0; i < pending.size(); ++i)
        if (!(pending[i].due && *pending[i].due <= now)) rest.push_back(std::move(pending[i]));
    pending = std::move(rest);
    cv.notify_all();
}

void State::publish(bool is_contact, json body) {
    if (is_contact) {
        upsert_contact(body);
    } else {
        // Defaults that parse_message left empty are filled at publish time: a fresh id, the
        // current time, and the account as receiver.
        if (body["MsgId"].get<std::string>().empty()) body["MsgId"] = std::to_string(next_msg_id++);
        if (body["CreateTime"].get<int64_t>() == 0) body["CreateTime"] = unix_seconds();
        if (body["ToUserName"].get<std::string>().empty()) body["ToUserName"] = own;
        if (body["NewMsgId"].get<int64_t>() == 0) {
            const std::string id = body["MsgId"];
            // NewMsgId copies a numeric MsgId of at most 18 digits, e.g. "42" gives 42; any other
            // id leaves it at 0.
            if (!id.empty() && id.size() <= 18 && std::all_of(id.begin(), id.end(), ::isdigit))
                body["NewMsgId"] = std::stoll(id);
        }
        // A friend-request card (MsgType 37) with a UserName is kept under that user for
        // webwxverifyuser, and a later card replaces it.
        if (body["MsgType"] == 37 && !body["RecommendInfo"]["UserName"].get<std::string>().empty())
            friend_requests[body["RecommendInfo"]["UserName"]] = body["RecommendInfo"];
    }
    stream.push_back({is_contact, std::move(body)});
    cv.notify_all();
}

// No defaults are filled, no contact is updated and no friend request is kept.
void State::publish_raw(bool is_contact, json body) {
    stream.push_back({is_contact, std::move(body)});
    cv.notify_all();
}

void State::publish_removal(const std::string& user) {
    // Every contact with that UserName is dropped before the removal is streamed.
    contacts.erase(std::remove_if(contacts.begin(), contacts.end(), [&](const json& c) { return c["UserName"] == user; }),
                   contacts.end());
    StreamItem item;
    item.body = json::object({{"UserName", user}});
    item.removal = true;
    stream.push_back(std::move(item));
    cv.notify_all();
}

void State::start_stream(Clock::time_point now) {
    // Only the first call counts; later calls keep the original start and due times.
    if (stream_start) return;
    stream_start = now;
    for (auto& p : pending)
        if (!p.due) p.due = now + std::chrono::milliseconds(p.after_ms);
}

void State::upsert_contact(const json& rec) {
    for (auto& c : contacts)
        if (c["UserName"] == rec["UserName"]) {
            // The whole record is replaced, not merged.
            c = rec;
            return;
        }
    contacts.push_back(rec);
}

void State::end_current(int code) {
    // The first code wins: an ended session is not ended again.
    if (!current || current->ended) return;
    current->ended = true;
    current->end_code = code;
    cv.notify_all();
}

json State::sync_key(int64_t seq) const {
    // Keys 1 and 2 move with the stream position, while keys 3 and 1000 stay constant. For seq 5
    // they are 700000005 and 700001005.
    json list = json::array({{{"Key", 1}, {"Val", kSyncBase + seq}},
                             {{"Key", 2}, {"Val", kSyncBase + 1000 + seq}},
                             {{"Key", 3}, {"Val", kSyncBase + 17}},
                             {{"Key", 1000}, {"Val", 1532083897}}});
    return {{"Count", 4}, {"List", list}};
}

std::optional<int64_t> State::seq_from_key(int64_t val) const {
    int64_t seq = val - kSyncBase;
    // This inverts Key 1: 700000005 gives 5. seq may equal stream.size(), meaning a client that
    // has seen everything; beyond that, or below zero, gives no value.
    if (seq < 0 || seq > static_cast<int64_t>(stream.size())) return std::nullopt;
    return seq;
}

// ---- contacts ---------------------------------------------------------------

const json* State::find_contact(const std::string& user) const {
    for (const auto& c : contacts)
        if (c["UserName"] == user) return &c;
    return nullptr;
}

const json* State::find_member(const std::string& user) const {
    // Returns the first member with that name in any group.
    for (const auto& c : contacts)
        for (const auto& m : c["MemberList"])
            if (m["UserName"] == user) return &m;
    return nullptr;
}

bool State::known_user(const std::string& user) const {
    // Pending requesters count, so a friend request can be answered before the requester is a
    // contact.
    return known_recipient(user) || find_member(user) || friend_requests.count(user);
}

json State::listed(json rec) {
    // A group listed this way carries no members. rec is a copy, so the stored contact keeps them.
    if (is_group(rec["UserName"])) rec["MemberList"] = json::array();
    return rec;
}

}  // namespace tavrin::sim
