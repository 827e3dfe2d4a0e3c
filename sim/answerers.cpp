// Another automatic answerer in a chat of the account: a friend's
// auto-responder, or a bot among a group's members, that answers each message
// the account sends into that chat after a while. Quoting, it answers the way
// this program answers a text, the account's text after its own words, so
// that two such answerers make each round longer.
#include "sim/scenario_checks.h"
#include "sim/service_state.h"

namespace tavrin::sim {

using namespace scenario_checks;

namespace {

constexpr const char* kQuotingWords = "已经收到： ";
constexpr const char* kFixedWords = "您好，我现在有事不在，稍后再和您联系。";

const json* contact_named(const std::vector<json>& contacts, const std::string& user) {
    for (const json& c : contacts)
        if (c["UserName"] == user) return &c;
    return nullptr;
}

}  // namespace

AnswererSpec parse_answerer(const json& a, const std::string& where, const std::vector<json>& contacts) {
    check_keys(a, {{"user", 's'}, {"group", 's'}, {"delay_ms", 'i'}, {"quote", 'b'}, {"text", 's'}}, where);
    require(a, "user", where);
    AnswererSpec out;
    out.user = a.at("user").get<std::string>();
    out.group = a.value("group", "");
    if (a.contains("delay_ms")) out.delay_ms = non_negative(a, "delay_ms", where);
    out.quote = a.value("quote", false);
    out.text = a.value("text", out.quote ? kQuotingWords : kFixedWords);
    if (!out.quote && out.text.empty()) fail("\"" + where + ".text\" is empty");
    if (out.group.empty()) {
        const json* person = contact_named(contacts, out.user);
        if (!person || is_group(out.user)) fail("\"" + where + ".user\" is no friend of the account");
        return out;
    }
    const json* group = contact_named(contacts, out.group);
    if (!group || !is_group(out.group)) fail("\"" + where + ".group\" is no group of the account");
    bool member = false;
    for (const json& m : (*group)["MemberList"]) member = member || m["UserName"] == out.user;
    if (!member) fail("\"" + where + ".user\" is no member of that group");
    return out;
}

void State::answer_account_send(const std::string& to, const std::string& content) {
    for (const AnswererSpec& a : answerers) {
        if ((a.group.empty() ? a.user : a.group) != to) continue;
        const std::string said = a.quote ? a.text + content : a.text;
        if (said.empty()) continue;  // a picture, quoted: nothing to say
        const std::string escaped = html_escape(said, true);
        Pending p;
        p.body = parse_message({{"FromUserName", to},
                                {"MsgType", 1},
                                {"Content", a.group.empty() ? escaped : a.user + ":<br/>" + escaped}},
                               "answer");
        p.due = Clock::now() + std::chrono::milliseconds(a.delay_ms);
        p.order = pending_order++;
        pending.push_back(std::move(p));
    }
    cv.notify_all();
}

}  // namespace tavrin::sim
