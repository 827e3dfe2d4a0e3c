// The records of the scenario (contacts with their members, messages with
// their RecommendInfo and AppInfo): checked against the fields the service's
// records have, every field the service sends filled in with its default.
#include "sim/scenario.h"

#include <set>

#include "sim/scenario_checks.h"

namespace tavrin::sim {

using namespace scenario_checks;

namespace {

// MemberList is only checked to be an array here; parse_contact checks each element against
// kMemberShape.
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

// MsgId, of kind 'x', may be a string or an integer; parse_message turns an integer into its
// decimal string.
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

// The fields of a friend-request card; publish keeps a type-37 message's card by its UserName for
// the verify route.
const Shape kRecommendShape = {
    {"UserName", 's'}, {"NickName", 's'}, {"QQNum", 'i'}, {"Province", 's'}, {"City", 's'},
    {"Content", 's'}, {"Signature", 's'}, {"Alias", 's'}, {"Scene", 'i'}, {"VerifyFlag", 'i'},
    {"AttrStatus", 'i'}, {"Sex", 'i'}, {"Ticket", 's'}, {"OpCode", 'i'},
};

const Shape kAppInfoShape = {{"AppID", 's'}, {"Type", 'i'}};

// Every field a contact record carries; overlay puts the given keys over these, so a parsed
// contact always has all of them, with ContactFlag 3 unless given.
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

// RecommendInfo and AppInfo default to nested objects. Because overlay is shallow, parse_message
// fills their defaults separately when they are given.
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

// The live service gives every user and group the path of its picture,
// naming it; a scenario that gives none gets that path.
void fill_head_image(json& out) {
    // A given non-empty HeadImgUrl is kept. The string access relies on check_keys having proved
    // the field a string, or on the default having supplied an empty one.
    if (!out["HeadImgUrl"].get_ref<const std::string&>().empty()) return;
    const std::string& user = out["UserName"].get_ref<const std::string&>();
    // A UserName beginning "@@" is a group and gets webwxgetheadimg; any other user gets
    // webwxgeticon. The skey parameter is left empty.
    const char* kind = user.rfind("@@", 0) == 0 ? "webwxgetheadimg" : "webwxgeticon";
    out["HeadImgUrl"] = std::string("/cgi-bin/mmwebwx-bin/") + kind + "?seq=0&username=" + user + "&skey=";
}

}  // namespace

// The checks run before defaults are applied, so unknown keys and wrong kinds are reported against
// the scenario's own text.
json parse_account(const json& acc) {
    check_keys(acc, kContactShape, "account");
    check_name(acc, "account");
    require(acc, "NickName", "account");
    json out = contact_defaults();
    overlay(out, acc);
    // This overrides the contact default of 3 that overlay left in place when the account gave no
    // flag.
    out["ContactFlag"] = acc.value("ContactFlag", 0);
    fill_head_image(out);
    return out;
}

json parse_contact(const json& rec, const std::string& where) {
    check_keys(rec, kContactShape, where);
    check_name(rec, where);
    require(rec, "NickName", where);
    json out = contact_defaults();
    overlay(out, rec);
    fill_head_image(out);
    json members = json::array();
    std::set<std::string> seen;
    // overlay has already copied the given MemberList verbatim. It is rebuilt here so each member
    // is checked, deduplicated and filled with member defaults.
    if (rec.contains("MemberList")) {
        const json& list = rec.at("MemberList");
        for (size_t i = 0; i < list.size(); ++i) {
            // The place names the element, e.g. "contacts[2].MemberList[0]" when the caller's
            // place is "contacts[2]".
            std::string w = where + ".MemberList[" + std::to_string(i) + "]";
            check_keys(list[i], kMemberShape, w);
            check_name(list[i], w);
            // Member names must be unique within one group; the set covers only this contact's
            // list.
            if (!seen.insert(list[i].at("UserName").get<std::string>()).second)
                fail("\"" + w + ".UserName\" repeats an earlier member");
            json m = member_defaults();
            overlay(m, list[i]);
            members.push_back(std::move(m));
        }
    }
    out["MemberList"] = members;
    // A given MemberCount is kept even if it differs from the list. Otherwise it is the list's
    // length, e.g. three members give 3.
    if (!rec.contains("MemberCount")) out["MemberCount"] = static_cast<int>(members.size());
    return out;
}

json parse_message(const json& msg, const std::string& where) {
    check_keys(msg, kMessageShape, where);
    // Only FromUserName and MsgType are required. An empty ToUserName is filled with the account
    // when publish runs.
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
        // These are the same defaults that message_defaults gives AppInfo.
        json a = {{"AppID", ""}, {"Type", 0}};
        overlay(a, msg.at("AppInfo"));
        out["AppInfo"] = a;
    }
    // An integer MsgId such as 42 becomes "42", so later code can always read MsgId as a string.
    if (out["MsgId"].is_number_integer()) out["MsgId"] = std::to_string(out["MsgId"].get<int64_t>());
    return out;
}

}  // namespace tavrin::sim
