// Receiving, as the service answers it: synccheck holds its long poll until
// the stream has something after the client's key (or the session ends), and
// webwxsync hands out everything after the key it is given, messages in
// AddMsgList, contact changes in ModContactList and removals in DelContactList.
#include "sim/service_state.h"

#include <algorithm>
#include <sstream>

namespace tavrin::sim {

// Registers and answers the two receiving endpoints under the state lock. synccheck (GET) reads
// the position from the client's Key 1 pair, holds the request until the session ends, the stream
// grows past that position or hold_ms runs out, and answers selector 2 or 0. webwxsync (POST)
// reads the same position from SyncKey.List, sorts every stream entry from there on into messages,
// contact changes and removals, and answers with a key for the stream's current length, which the
// client hands back next time. Both call tick first, so time-driven state is current before
// anything is read.
void State::install_receiving_routes() {
    const std::string bin = kBin;
    route(false, bin + "synccheck", "synccheck", &State::on_synccheck);
    route(true, bin + "webwxsync", "webwxsync", &State::on_sync);
}

void State::on_synccheck(const httplib::Request& q, httplib::Response& r) {
    std::unique_lock lk(mu);
    // Writes the synccheck script answer; in this handler the selector is only ever 0 or 2.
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
    // synccheck carries no pass_ticket, so verify must not demand one.
    p.check_pass_ticket = false;
    std::string uin_text = param_or_empty(q, "uin");
    // The uin is checked as text because an empty value would otherwise fall through to the number
    // conversion below.
    if (!p.sid || !p.skey || !p.device || uin_text.empty()) {
        reject(q.path, "sid, skey, uin or deviceid missing");
        return say(kBadSession, 0);
    }
    // The uin text is read through a one-key JSON object so as_int's rules apply; text it cannot
    // read becomes -1, which verify then compares like any other uin.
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
        // Only digit strings under 18 characters reach stoll, which keeps them inside int64 so
        // stoll cannot throw; a later Key 1 pair overrides an earlier one, e.g. "1_1005|2_7" gives
        // 1005.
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
    // The long poll: until now + hold_ms, waiting ends as soon as the session has ended or the
    // stream has an entry at index from, e.g. from 3 and size 4.
    hold(lk, now + std::chrono::milliseconds(sc.login.hold_ms), [&](Clock::time_point) {
        return s->ended || static_cast<int64_t>(stream.size()) > from;
    });
    // An ended session answers its end code with selector 0, even if new entries arrived
    // meanwhile.
    if (s->ended) return say(s->end_code, 0);
    say(0, static_cast<int64_t>(stream.size()) > from ? 2 : 0);
}

void State::on_sync(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    tick(Clock::now());
    auto post = session_post(q, r);
    if (!post) return;
    const json& body = post->body;
    std::optional<int64_t> seq;
    const json& key = body.value("SyncKey", json::object());
    if (key.is_object() && key.contains("List") && key["List"].is_array())
        for (const auto& e : key["List"])
            if (as_int(e, "Key") == 1 && as_int(e, "Val")) seq = seq_from_key(*as_int(e, "Val"));
    if (!seq) return refuse(q, r, kBadRequest, "SyncKey missing or not one this service gave");
    json msgs = json::array(), mods = json::array(), dels = json::array();
    // Every entry from the client's position to the end goes out, e.g. position 3 with 5 entries
    // sends indices 3 and 4; removal takes precedence over is_contact.
    for (size_t i = *seq; i < stream.size(); ++i)
        (stream[i].removal ? dels : stream[i].is_contact ? mods : msgs).push_back(stream[i].body);
    int64_t upto = static_cast<int64_t>(stream.size());
    // delivered_upto only grows, so a client replaying an older key never lowers it.
    delivered_upto = std::max(delivered_upto, upto);
    // The same key goes out as SyncKey and SyncCheckKey, so the next synccheck and webwxsync both
    // start at upto.
    json k = sync_key(upto);
    answer(r, {{"AddMsgCount", msgs.size()},
               {"AddMsgList", msgs},
               {"ModContactCount", mods.size()},
               {"ModContactList", mods},
               {"DelContactCount", dels.size()},
               {"DelContactList", dels},
               {"ModChatRoomMemberCount", 0},
               {"ModChatRoomMemberList", json::array()},
               {"ContinueFlag", 0},
               {"SyncKey", k},
               {"SyncCheckKey", k},
               {"SKey", ""}});
}

}  // namespace tavrin::sim
