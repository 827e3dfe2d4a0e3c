#include "sim/scenario.h"

#include <algorithm>
#include <map>
#include <set>

#include "sim/simulated_service.h"

namespace tavrin::sim {

using json = nlohmann::json;

namespace {

// s: string, i: integer, b: boolean, o: object, a: array, x: string or integer, *: anything
using Shape = std::map<std::string, char>;

[[noreturn]] void fail(const std::string& what) { throw ScenarioError("scenario: " + what); }

std::string join(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
}

const char* shape_name(char t) {
    switch (t) {
    case 's': return "a string";
    case 'i': return "an integer";
    case 'b': return "true or false";
    case 'o': return "an object";
    case 'a': return "an array";
    case '*': return "any JSON value";
    default: return "a string or an integer";
    }
}

bool fits(const json& v, char t) {
    switch (t) {
    case 's': return v.is_string();
    case 'i': return v.is_number_integer();
    case 'b': return v.is_boolean();
    case 'o': return v.is_object();
    case 'a': return v.is_array();
    case '*': return true;
    default: return v.is_string() || v.is_number_integer();
    }
}

void check_object(const json& v, const std::string& where) {
    if (!v.is_object()) fail(where.empty() ? "the document must be a JSON object" : "\"" + where + "\" must be an object");
}

void check_keys(const json& obj, const Shape& shape, const std::string& where) {
    check_object(obj, where);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        auto s = shape.find(it.key());
        if (s == shape.end()) fail("unknown key \"" + join(where, it.key()) + "\"");
        if (!fits(it.value(), s->second))
            fail("\"" + join(where, it.key()) + "\" must be " + shape_name(s->second));
    }
}

void require(const json& obj, const std::string& key, const std::string& where) {
    if (!obj.contains(key)) fail("\"" + join(where, key) + "\" is missing");
}

int64_t non_negative(const json& obj, const std::string& key, const std::string& where) {
    int64_t v = obj.at(key).get<int64_t>();
    if (v < 0) fail("\"" + join(where, key) + "\" must not be negative");
    return v;
}

const Shape kContactShape = {
    {"UserName", 's'}, {"NickName", 's'}, {"RemarkName", 's'}, {"HeadImgUrl", 's'},
    {"Signature", 's'}, {"PYInitial", 's'}, {"PYQuanPin", 's'}, {"RemarkPYInitial", 's'},
    {"RemarkPYQuanPin", 's'}, {"Province", 's'}, {"City", 's'}, {"Alias", 's'},
    {"DisplayName", 's'}, {"KeyWord", 's'}, {"EncryChatRoomId", 's'},
    {"Uin", 'i'}, {"ContactFlag", 'i'}, {"VerifyFlag", 'i'}, {"MemberCount", 'i'},
    {"Sex", 'i'}, {"StarFriend", 'i'}, {"AttrStatus", 'i'}, {"SnsFlag", 'i'},
    {"UniFriend", 'i'}, {"ChatRoomId", 'i'}, {"IsOwner", 'i'}, {"OwnerUin", 'i'},
    {"Statues", 'i'}, {"HideInputBarFlag", 'i'}, {"AppAccountFlag", 'i'},
    {"MemberList", 'a'},
};

const Shape kMemberShape = {
    {"UserName", 's'}, {"NickName", 's'}, {"DisplayName", 's'}, {"PYInitial", 's'},
    {"PYQuanPin", 's'}, {"RemarkPYInitial", 's'}, {"RemarkPYQuanPin", 's'}, {"KeyWord", 's'},
    {"AttrStatus", 'i'}, {"Uin", 'i'}, {"MemberStatus", 'i'},
};

const Shape kMessageShape = {
    {"MsgId", 'x'}, {"FromUserName", 's'}, {"ToUserName", 's'}, {"MsgType", 'i'},
    {"Content", 's'}, {"Status", 'i'}, {"ImgStatus", 'i'}, {"CreateTime", 'i'},
    {"VoiceLength", 'i'}, {"PlayLength", 'i'}, {"FileName", 's'}, {"FileSize", 's'},
    {"MediaId", 's'}, {"Url", 's'}, {"AppMsgType", 'i'}, {"StatusNotifyCode", 'i'},
    {"StatusNotifyUserName", 's'}, {"RecommendInfo", 'o'}, {"ForwardFlag", 'i'},
    {"AppInfo", 'o'}, {"HasProductId", 'i'}, {"Ticket", 's'}, {"ImgHeight", 'i'},
    {"ImgWidth", 'i'}, {"SubMsgType", 'i'}, {"NewMsgId", 'i'}, {"OriContent", 's'},
    {"EncryFileName", 's'},
};

const Shape kRecommendShape = {
    {"UserName", 's'}, {"NickName", 's'}, {"QQNum", 'i'}, {"Province", 's'}, {"City", 's'},
    {"Content", 's'}, {"Signature", 's'}, {"Alias", 's'}, {"Scene", 'i'}, {"VerifyFlag", 'i'},
    {"AttrStatus", 'i'}, {"Sex", 'i'}, {"Ticket", 's'}, {"OpCode", 'i'},
};

const Shape kAppInfoShape = {{"AppID", 's'}, {"Type", 'i'}};

json contact_defaults() {
    return {
        {"Uin", 0}, {"UserName", ""}, {"NickName", ""}, {"HeadImgUrl", ""}, {"ContactFlag", 3},
        {"MemberCount", 0}, {"MemberList", json::array()}, {"RemarkName", ""},
        {"HideInputBarFlag", 0}, {"Sex", 0}, {"Signature", ""}, {"VerifyFlag", 0},
        {"OwnerUin", 0}, {"PYInitial", ""}, {"PYQuanPin", ""}, {"RemarkPYInitial", ""},
        {"RemarkPYQuanPin", ""}, {"StarFriend", 0}, {"AppAccountFlag", 0}, {"Statues", 0},
        {"AttrStatus", 0}, {"Province", ""}, {"City", ""}, {"Alias", ""}, {"SnsFlag", 0},
        {"UniFriend", 0}, {"DisplayName", ""}, {"ChatRoomId", 0}, {"KeyWord", ""},
        {"EncryChatRoomId", ""}, {"IsOwner", 0},
    };
}

json member_defaults() {
    return {
        {"Uin", 0}, {"UserName", ""}, {"NickName", ""}, {"AttrStatus", 0}, {"PYInitial", ""},
        {"PYQuanPin", ""}, {"RemarkPYInitial", ""}, {"RemarkPYQuanPin", ""},
        {"MemberStatus", 0}, {"DisplayName", ""}, {"KeyWord", ""},
    };
}

json recommend_defaults() {
    return {
        {"UserName", ""}, {"NickName", ""}, {"QQNum", 0}, {"Province", ""}, {"City", ""},
        {"Content", ""}, {"Signature", ""}, {"Alias", ""}, {"Scene", 0}, {"VerifyFlag", 0},
        {"AttrStatus", 0}, {"Sex", 0}, {"Ticket", ""}, {"OpCode", 0},
    };
}

json message_defaults() {
    return {
        {"MsgId", ""}, {"FromUserName", ""}, {"ToUserName", ""}, {"MsgType", 1},
        {"Content", ""}, {"Status", 3}, {"ImgStatus", 1}, {"CreateTime", 0},
        {"VoiceLength", 0}, {"PlayLength", 0}, {"FileName", ""}, {"FileSize", ""},
        {"MediaId", ""}, {"Url", ""}, {"AppMsgType", 0}, {"StatusNotifyCode", 0},
        {"StatusNotifyUserName", ""}, {"RecommendInfo", recommend_defaults()},
        {"ForwardFlag", 0}, {"AppInfo", {{"AppID", ""}, {"Type", 0}}}, {"HasProductId", 0},
        {"Ticket", ""}, {"ImgHeight", 0}, {"ImgWidth", 0}, {"SubMsgType", 0},
        {"NewMsgId", 0}, {"OriContent", ""}, {"EncryFileName", ""},
    };
}

void overlay(json& base, const json& given) {
    for (auto it = given.begin(); it != given.end(); ++it) base[it.key()] = it.value();
}

void check_name(const json& rec, const std::string& where) {
    require(rec, "UserName", where);
    if (rec.at("UserName").get<std::string>().empty()) fail("\"" + where + ".UserName\" is empty");
}

}  // namespace

const std::vector<std::string>& endpoint_names() {
    static const std::vector<std::string> names = {
        "jslogin", "login", "webwxnewloginpage", "webwxinit", "webwxstatusnotify",
        "webwxgetcontact", "webwxbatchgetcontact", "synccheck", "webwxsync", "webwxsendmsg",
        "webwxuploadmedia", "webwxsendmsgimg", "webwxverifyuser",
    };
    return names;
}

bool is_send_endpoint(const std::string& endpoint) {
    return endpoint == "webwxsendmsg" || endpoint == "webwxuploadmedia" || endpoint == "webwxsendmsgimg" ||
           endpoint == "webwxverifyuser";
}

json parse_contact(const json& rec, const std::string& where) {
    check_keys(rec, kContactShape, where);
    check_name(rec, where);
    require(rec, "NickName", where);
    json out = contact_defaults();
    overlay(out, rec);
    json members = json::array();
    std::set<std::string> seen;
    if (rec.contains("MemberList")) {
        const json& list = rec.at("MemberList");
        for (size_t i = 0; i < list.size(); ++i) {
            std::string w = where + ".MemberList[" + std::to_string(i) + "]";
            check_keys(list[i], kMemberShape, w);
            check_name(list[i], w);
            if (!seen.insert(list[i].at("UserName").get<std::string>()).second)
                fail("\"" + w + ".UserName\" repeats an earlier member");
            json m = member_defaults();
            overlay(m, list[i]);
            members.push_back(std::move(m));
        }
    }
    out["MemberList"] = members;
    if (!rec.contains("MemberCount")) out["MemberCount"] = static_cast<int>(members.size());
    return out;
}

json parse_message(const json& msg, const std::string& where) {
    check_keys(msg, kMessageShape, where);
    require(msg, "FromUserName", where);
    require(msg, "MsgType", where);
    json out = message_defaults();
    overlay(out, msg);
    if (msg.contains("RecommendInfo")) {
        check_keys(msg.at("RecommendInfo"), kRecommendShape, where + ".RecommendInfo");
        json r = recommend_defaults();
        overlay(r, msg.at("RecommendInfo"));
        out["RecommendInfo"] = r;
    }
    if (msg.contains("AppInfo")) {
        check_keys(msg.at("AppInfo"), kAppInfoShape, where + ".AppInfo");
        json a = {{"AppID", ""}, {"Type", 0}};
        overlay(a, msg.at("AppInfo"));
        out["AppInfo"] = a;
    }
    if (out["MsgId"].is_number_integer()) out["MsgId"] = std::to_string(out["MsgId"].get<int64_t>());
    return out;
}

FaultSpec parse_fault(const json& f, const std::string& where) {
    check_keys(f, {{"path", 's'}, {"count", 'i'}, {"answer", 's'}, {"delay_ms", 'i'}, {"ret", 'i'}, {"to", 's'}},
               where);
    require(f, "path", where);
    require(f, "answer", where);
    FaultSpec out;
    std::string path = f.at("path").get<std::string>();
    auto slash = path.find_last_of('/');
    out.endpoint = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto& names = endpoint_names();
    if (std::find(names.begin(), names.end(), out.endpoint) == names.end())
        fail("\"" + where + ".path\" names no endpoint of the service: \"" + path + "\"");
    out.answer = f.at("answer").get<std::string>();
    static const std::set<std::string> answers = {"http_500", "truncated", "malformed", "delay",
                                                  "drop",     "ret",       "selector"};
    if (!answers.count(out.answer))
        fail("\"" + where + ".answer\" must be one of http_500, truncated, malformed, delay, drop, ret, selector");
    if (out.answer == "selector" && out.endpoint != "synccheck")
        fail("\"" + where + ".answer\" \"selector\" belongs only to synccheck");
    if (f.contains("count")) {
        out.count = f.at("count").get<int>();
        if (out.count < 1) fail("\"" + where + ".count\" must be at least 1");
    }
    if (out.answer == "delay") {
        require(f, "delay_ms", where);
        out.delay_ms = non_negative(f, "delay_ms", where);
    } else if (f.contains("delay_ms")) {
        fail("\"" + where + ".delay_ms\" belongs only to the answer \"delay\"");
    }
    if (out.answer == "ret") {
        require(f, "ret", where);
        out.ret = f.at("ret").get<int>();
        if (out.ret == 0) fail("\"" + where + ".ret\" must not be 0");
    } else if (f.contains("ret")) {
        fail("\"" + where + ".ret\" belongs only to the answer \"ret\"");
    }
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
                {"limits", 'o'}},
               "");
    require(doc, "account", "");
    Scenario sc;

    const json& acc = doc.at("account");
    check_keys(acc, kContactShape, "account");
    check_name(acc, "account");
    require(acc, "NickName", "account");
    sc.account = contact_defaults();
    overlay(sc.account, acc);
    sc.account["ContactFlag"] = acc.value("ContactFlag", 0);
    const std::string own = sc.account["UserName"];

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
                    {"rename_each_login", 'b'}},
                   "login");
        if (l.contains("scan_after_ms")) sc.login.scan_after_ms = non_negative(l, "scan_after_ms", "login");
        if (l.contains("confirm_after_ms"))
            sc.login.confirm_after_ms = non_negative(l, "confirm_after_ms", "login");
        if (l.contains("qr_expire_ms")) sc.login.qr_expire_ms = non_negative(l, "qr_expire_ms", "login");
        if (l.contains("hold_ms")) sc.login.hold_ms = non_negative(l, "hold_ms", "login");
        sc.login.honour_kept_state = l.value("honour_kept_state", false);
        sc.login.rename_each_login = l.value("rename_each_login", false);
        if (sc.login.scan_after_ms && sc.login.confirm_after_ms &&
            *sc.login.confirm_after_ms < *sc.login.scan_after_ms)
            fail("\"login.confirm_after_ms\" comes before \"login.scan_after_ms\"");
        if (l.contains("refuse")) {
            const json& r = l.at("refuse");
            check_keys(r, {{"ret", 'i'}, {"message", 's'}}, "login.refuse");
            require(r, "ret", "login.refuse");
            sc.login.refuse_ret = r.at("ret").get<int>();
            if (*sc.login.refuse_ret == 0) fail("\"login.refuse.ret\" must not be 0");
            sc.login.refuse_message = r.value("message", "");
        }
        if (l.contains("modes")) {
            const json& list = l.at("modes");
            std::vector<std::string> modes;
            for (size_t i = 0; i < list.size(); ++i) {
                const std::string w = "login.modes[" + std::to_string(i) + "]";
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
        check_keys(l, {{"send_burst", 'i'}, {"send_refill_ms", 'i'}}, "limits");
        require(l, "send_burst", "limits");
        require(l, "send_refill_ms", "limits");
        SendLimits limits{l.at("send_burst").get<int64_t>(), l.at("send_refill_ms").get<int64_t>()};
        if (limits.burst < 1) fail("\"limits.send_burst\" must be at least 1");
        if (limits.refill_ms < 1) fail("\"limits.send_refill_ms\" must be at least 1");
        sc.limits = limits;
    }

    if (doc.contains("incoming")) {
        const json& list = doc.at("incoming");
        for (size_t i = 0; i < list.size(); ++i) {
            std::string w = "incoming[" + std::to_string(i) + "]";
            check_keys(list[i], {{"after_ms", 'i'}, {"message", 'o'}, {"contact", 'o'}, {"raw", '*'}, {"raw_contact", '*'}},
                       w);
            IncomingItem item;
            item.after_ms = list[i].contains("after_ms") ? non_negative(list[i], "after_ms", w) : 0;
            int kinds = 0;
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
            if (sc.end_session_retcode == 0) fail("\"faults.end_session_retcode\" must not be 0");
        }
        if (f.contains("requests")) {
            const json& list = f.at("requests");
            for (size_t i = 0; i < list.size(); ++i)
                sc.faults.push_back(parse_fault(list[i], "faults.requests[" + std::to_string(i) + "]"));
        }
    }
    return sc;
}

}  // namespace tavrin::sim
