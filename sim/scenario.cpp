/*
 * Turns a scenario JSON document into a Scenario, handing any rejection to fail with a message
 * that names the field's path, such as "contacts[2].UserName". parse_scenario reads the sections
 * in a fixed order: the account first, because its UserName seeds the duplicate-name check for
 * contacts, and contacts before answerers, which are parsed against them. Each section first
 * passes check_keys with a type letter for each key it accepts, then require for mandatory keys,
 * then range and combination checks. parse_fault turns one fault entry into a FaultSpec, whose
 * path must end in a name from endpoint_names, and is_send_endpoint marks the four endpoints that
 * address a recipient.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <set>

#include "sim/scenario_checks.h"

namespace tavrin::sim {

using json = nlohmann::json;
using namespace scenario_checks;

// Built once on first call; these are the only endpoint names a fault path may end in.
const std::vector<std::string>& endpoint_names() {
    static const std::vector<std::string> names = {
        "jslogin", "login", "webwxpushloginurl", "webwxnewloginpage", "webwxinit", "webwxstatusnotify",
        "webwxgetcontact", "webwxbatchgetcontact", "synccheck", "webwxsync", "webwxsendmsg",
        "webwxuploadmedia", "webwxsendmsgimg", "webwxverifyuser",
    };
    return names;
}

// The four endpoints that address a recipient; only faults on these may name "to", and
// recipient_of answers only for these.
bool is_send_endpoint(const std::string& endpoint) {
    return endpoint == "webwxsendmsg" || endpoint == "webwxuploadmedia" || endpoint == "webwxsendmsgimg" ||
           endpoint == "webwxverifyuser";
}

FaultSpec parse_fault(const json& f, const std::string& where) {
    check_keys(f, {{"path", 's'}, {"count", 'i'}, {"answer", 's'}, {"delay_ms", 'i'}, {"ret", 'i'}, {"to", 's'}},
               where);
    require(f, "path", where);
    require(f, "answer", where);
    FaultSpec out;
    std::string path = f.at("path").get<std::string>();
    auto slash = path.find_last_of('/');
    // Only the last path segment counts, so "a/b/webwxsync" and "webwxsync" both name webwxsync.
    out.endpoint = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto& names = endpoint_names();
    if (std::find(names.begin(), names.end(), out.endpoint) == names.end())
        fail("\"" + where + ".path\" names no endpoint of the service: \"" + path + "\"");
    out.answer = f.at("answer").get<std::string>();
    static const std::set<std::string> answers = {"http_500", "truncated", "malformed", "delay",
                                                  "drop",     "ret",       "selector"};
    if (!answers.count(out.answer))
        fail("\"" + where + ".answer\" must be one of http_500, truncated, malformed, delay, drop, ret, selector");
    // A "selector" answer replaces a synccheck script, so no other endpoint may have it.
    if (out.answer == "selector" && out.endpoint != "synccheck")
        fail("\"" + where + ".answer\" \"selector\" belongs only to synccheck");
    // Without count the FaultSpec default stays; a given count must be at least 1, since
    // take_fault erases the spec once the count falls to 0.
    if (f.contains("count")) {
        out.count = f.at("count").get<int>();
        if (out.count < 1) fail("\"" + where + ".count\" must be at least 1");
    }
    // delay_ms is required exactly for "delay" and refused for every other answer; ret follows the
    // same rule for "ret".
    if (out.answer == "delay") {
        require(f, "delay_ms", where);
        out.delay_ms = non_negative(f, "delay_ms", where);
    } else if (f.contains("delay_ms")) {
        fail("\"" + where + ".delay_ms\" belongs only to the answer \"delay\"");
    }
    if (out.answer == "ret") {
        require(f, "ret", where);
        out.ret = f.at("ret").get<int>();
        // A ret of 0 would read as success, so it is refused.
        if (out.ret == 0) fail("\"" + where + ".ret\" must not be 0");
    } else if (f.contains("ret")) {
        fail("\"" + where + ".ret\" belongs only to the answer \"ret\"");
    }
    // "to" must be non-empty and only on a send endpoint, because take_fault compares it with
    // recipient_of, which yields "" when it finds no recipient.
    if (f.contains("to")) {
        if (!is_send_endpoint(out.endpoint))
            fail("\"" + where + ".to\" belongs only to webwxsendmsg, webwxuploadmedia, webwxsendmsgimg and "
                 "webwxverifyuser");
        out.to = f.at("to").get<std::string>();
        if (out.to->empty()) fail("\"" + where + ".to\" is empty");
    }
    return out;
}

Scenario parse_scenario(const json& doc) {
    check_keys(doc,
               {{"account", 'o'}, {"contacts", 'a'}, {"login", 'o'}, {"incoming", 'a'}, {"faults", 'o'},
                {"limits", 'o'}, {"answerers", 'a'}},
               "");
    require(doc, "account", "");
    Scenario sc;

    sc.account = parse_account(doc.at("account"));
    const std::string own = sc.account["UserName"];

    // The set starts with the account's own name, so no contact may reuse it; insert reports a
    // repeat by returning false.
    std::set<std::string> names = {own};
    if (doc.contains("contacts")) {
        const json& list = doc.at("contacts");
        for (size_t i = 0; i < list.size(); ++i) {
            std::string w = "contacts[" + std::to_string(i) + "]";
            json c = parse_contact(list[i], w);
            if (!names.insert(c["UserName"].get<std::string>()).second)
                fail("\"" + w + ".UserName\" repeats the account or an earlier contact");
            sc.contacts.push_back(std::move(c));
        }
    }

    if (doc.contains("login")) {
        const json& l = doc.at("login");
        check_keys(l,
                   {{"scan_after_ms", 'i'}, {"confirm_after_ms", 'i'}, {"qr_expire_ms", 'i'},
                    {"refuse", 'o'}, {"honour_kept_state", 'b'}, {"hold_ms", 'i'}, {"modes", 'a'},
                    {"rename_each_login", 'b'}, {"push", 's'}},
                   "login");
        if (l.contains("scan_after_ms")) sc.login.scan_after_ms = non_negative(l, "scan_after_ms", "login");
        if (l.contains("confirm_after_ms"))
            sc.login.confirm_after_ms = non_negative(l, "confirm_after_ms", "login");
        if (l.contains("qr_expire_ms")) sc.login.qr_expire_ms = non_negative(l, "qr_expire_ms", "login");
        if (l.contains("hold_ms")) sc.login.hold_ms = non_negative(l, "hold_ms", "login");
        // Both flags become false when the login section omits them.
        sc.login.honour_kept_state = l.value("honour_kept_state", false);
        sc.login.rename_each_login = l.value("rename_each_login", false);
        if (l.contains("push")) {
            sc.login.push = l.at("push").get<std::string>();
            if (*sc.login.push != "confirm" && *sc.login.push != "refuse")
                fail("\"login.push\" must be \"confirm\" or \"refuse\"");
        }
        // Compared only when both are given; equal times are allowed.
        if (sc.login.scan_after_ms && sc.login.confirm_after_ms &&
            *sc.login.confirm_after_ms < *sc.login.scan_after_ms)
            fail("\"login.confirm_after_ms\" comes before \"login.scan_after_ms\"");
        if (l.contains("refuse")) {
            const json& r = l.at("refuse");
            check_keys(r, {{"ret", 'i'}, {"message", 's'}}, "login.refuse");
            require(r, "ret", "login.refuse");
            sc.login.refuse_ret = r.at("ret").get<int>();
            // A refusal with ret 0 would read as success.
            if (*sc.login.refuse_ret == 0) fail("\"login.refuse.ret\" must not be 0");
            sc.login.refuse_message = r.value("message", "");
        }
        if (l.contains("modes")) {
            const json& list = l.at("modes");
            std::vector<std::string> modes;
            for (size_t i = 0; i < list.size(); ++i) {
                const std::string w = "login.modes[" + std::to_string(i) + "]";
                // Each mode must be "desktop" or "web" and may appear once; the listed order is
                // kept.
                if (!list[i].is_string() || (list[i] != "desktop" && list[i] != "web"))
                    fail("\"" + w + "\" must be \"desktop\" or \"web\"");
                if (std::find(modes.begin(), modes.end(), list[i].get<std::string>()) != modes.end())
                    fail("\"" + w + "\" repeats an earlier mode");
                modes.push_back(list[i].get<std::string>());
            }
            sc.login.modes = std::move(modes);
        }
    }

    if (doc.contains("limits")) {
        const json& l = doc.at("limits");
        check_keys(l, {{"send_burst", 'i'}, {"send_refill_ms", 'i'}, {"block_ms", 'i'}}, "limits");
        require(l, "send_burst", "limits");
        // Exactly one of send_refill_ms and block_ms must be given; the absent one is stored as 0,
        // e.g. {"send_burst":3,"block_ms":500} gives refill_ms 0 and block_ms 500.
        if (!l.contains("send_refill_ms") && !l.contains("block_ms"))
            fail("\"limits.send_refill_ms\" or \"limits.block_ms\" is missing");
        if (l.contains("send_refill_ms") && l.contains("block_ms"))
            fail("\"limits.send_refill_ms\" and \"limits.block_ms\" exclude each other");
        SendLimits limits{l.at("send_burst").get<int64_t>(), l.value("send_refill_ms", int64_t{0}),
                          l.value("block_ms", int64_t{0})};
        if (limits.burst < 1) fail("\"limits.send_burst\" must be at least 1");
        // The range check applies only to the key actually given, since the other holds its
        // placeholder 0.
        if (l.contains("send_refill_ms") && limits.refill_ms < 1) fail("\"limits.send_refill_ms\" must be at least 1");
        if (l.contains("block_ms") && limits.block_ms < 1) fail("\"limits.block_ms\" must be at least 1");
        sc.limits = limits;
    }

    if (doc.contains("incoming")) {
        const json& list = doc.at("incoming");
        for (size_t i = 0; i < list.size(); ++i) {
            std::string w = "incoming[" + std::to_string(i) + "]";
            check_keys(list[i], {{"after_ms", 'i'}, {"message", 'o'}, {"contact", 'o'}, {"raw", '*'}, {"raw_contact", '*'}},
                       w);
            IncomingItem item;
            // An entry without after_ms is due at 0.
            item.after_ms = list[i].contains("after_ms") ? non_negative(list[i], "after_ms", w) : 0;
            int kinds = 0;
            // Counts which of the four kinds the entry has; anything other than exactly one is
            // refused.
            for (const char* k : {"message", "contact", "raw", "raw_contact"}) kinds += list[i].contains(k) ? 1 : 0;
            if (kinds != 1)
                fail("\"" + w + "\" needs exactly one of \"message\", \"contact\", \"raw\" and \"raw_contact\"");
            if (list[i].contains("raw") || list[i].contains("raw_contact")) {
                // Odd entries on purpose, for the client's readers: taken as they are.
                item.raw = true;
                item.is_contact = list[i].contains("raw_contact");
                item.body = list[i].at(item.is_contact ? "raw_contact" : "raw");
            } else if (list[i].contains("message")) {
                item.body = parse_message(list[i].at("message"), w + ".message");
            } else {
                item.is_contact = true;
                item.body = parse_contact(list[i].at("contact"), w + ".contact");
            }
            sc.incoming.push_back(std::move(item));
        }
        // stable_sort keeps document order among equal times, e.g. entries at 200, 100, 100 become
        // the two 100s in their listed order, then 200.
        std::stable_sort(sc.incoming.begin(), sc.incoming.end(),
                         [](const IncomingItem& a, const IncomingItem& b) { return a.after_ms < b.after_ms; });
    }

    if (doc.contains("faults")) {
        const json& f = doc.at("faults");
        check_keys(f, {{"end_session_after_ms", 'i'}, {"end_session_retcode", 'i'}, {"requests", 'a'}}, "faults");
        if (f.contains("end_session_after_ms"))
            sc.end_session_after_ms = non_negative(f, "end_session_after_ms", "faults");
        if (f.contains("end_session_retcode")) {
            sc.end_session_retcode = f.at("end_session_retcode").get<int>();
            // An end code of 0 would read as success, so it is refused.
            if (sc.end_session_retcode == 0) fail("\"faults.end_session_retcode\" must not be 0");
        }
        if (f.contains("requests")) {
            const json& list = f.at("requests");
            for (size_t i = 0; i < list.size(); ++i)
                sc.faults.push_back(parse_fault(list[i], "faults.requests[" + std::to_string(i) + "]"));
        }
    }
    if (doc.contains("answerers")) {
        const json& list = doc.at("answerers");
        for (size_t i = 0; i < list.size(); ++i)
            sc.answerers.push_back(parse_answerer(list[i], "answerers[" + std::to_string(i) + "]", sc.contacts));
    }
    return sc;
}

}  // namespace tavrin::sim
