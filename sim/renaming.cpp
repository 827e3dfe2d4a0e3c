// Names at the service's edges. On the live service every login hands out new
// user names; with login.rename_each_login the simulated service does the
// same without touching what it stores: answers are rewritten into the
// session's names on their way out, requests read back into the scenario's
// on their way in. A name of an earlier login reads back as nobody's.
#include "sim/service_state.h"

namespace tavrin::sim {

namespace {

// Keys whose string values are user names, rewritten both ways; ChatSet and a group message's
// Content are handled only on the way out, Value only on the way in.
bool is_name_key(const std::string& key) {
    return key == "UserName" || key == "FromUserName" || key == "ToUserName" || key == "StatusNotifyUserName";
}

// A group message from another member starts "@member:<br/>".
constexpr const char* kMemberMark = ":<br/>";

}  // namespace

std::string State::name_out(const std::string& scenario_name) {
    // With naming 0, or for anything not starting with '@', the name passes unchanged.
    if (naming == 0 || scenario_name.empty() || scenario_name[0] != '@') return scenario_name;
    const std::string salt = "rename|" + std::to_string(naming) + "|" + scenario_name;
    // The new name depends only on naming and the scenario name, so within one naming a name
    // always maps to the same output; group names keep their "@@" prefix and get two digests.
    std::string out = is_group(scenario_name) ? "@@" + md5_hex(salt) + md5_hex(salt + "|2") : "@" + md5_hex(salt);
    // Stores the reverse mapping name_in reads back; entries are only ever added here.
    scenario_name_of[out] = scenario_name;
    return out;
}

std::string State::name_in(const std::string& session_name) const {
    if (naming == 0 || session_name.empty() || session_name[0] != '@') return session_name;
    auto it = scenario_name_of.find(session_name);
    // Not handed out in this naming (an earlier login's, say): nobody's name.
    return it == scenario_name_of.end() ? "@unknown:" + session_name : it->second;
}

void State::rename_out(json& j) {
    if (j.is_array()) {
        for (auto& e : j) rename_out(e);
        return;
    }
    if (!j.is_object()) return;
    for (auto it = j.begin(); it != j.end(); ++it) {
        // Every object is walked recursively, so names nested in lists such as AddMsgList or
        // MemberList are reached too.
        if (it->is_string() && is_name_key(it.key())) {
            *it = name_out(it->get<std::string>());
        } else if (it->is_string() && it.key() == "ChatSet") {
            std::string out, name;
            const std::string set = it->get<std::string>();
            // ChatSet is a comma list; the loop runs until from passes the end so the last item is
            // mapped as well, e.g. "@a,@b" becomes name_out("@a") + "," + name_out("@b"), and a
            // trailing comma keeps an empty item.
            for (size_t from = 0; from <= set.size();) {
                size_t comma = set.find(',', from);
                if (comma == std::string::npos) comma = set.size();
                out += (from == 0 ? "" : ",") + name_out(set.substr(from, comma - from));
                from = comma + 1;
            }
            *it = out;
        } else {
            rename_out(*it);
        }
    }
    // The member name of a group message sits inside the text, so it is rewritten separately; this
    // check reads FromUserName after the loop above has already rewritten it.
    if (j.contains("MsgType") && j.contains("Content") && j["Content"].is_string() &&
        is_group(j.value("FromUserName", ""))) {
        std::string content = j["Content"];
        size_t mark = content.find(kMemberMark);
        // Only content that starts with '@' is changed, split at the first ":<br/>".
        if (content.rfind('@', 0) == 0 && mark != std::string::npos)
            j["Content"] = name_out(content.substr(0, mark)) + content.substr(mark);
    }
}

void State::rename_in(json& j) const {
    if (j.is_array()) {
        for (auto& e : j) rename_in(e);
        return;
    }
    if (!j.is_object()) return;
    for (auto it = j.begin(); it != j.end(); ++it) {
        // Value is read in too, as in VerifyUserList entries, which name their user there.
        if (it->is_string() && (is_name_key(it.key()) || it.key() == "Value"))
            *it = name_in(it->get<std::string>());
        else
            rename_in(*it);
    }
}

// Returns nullopt when nothing was rewritten, so the caller keeps the original request; of a
// multipart request only the uploadmediarequest part is read.
std::optional<httplib::Request> State::request_in_scenario_names(const httplib::Request& q) const {
    if (naming == 0) return std::nullopt;
    httplib::Request copy = q;
    bool changed = false;
    auto renamed = [&](std::string& text) {
        json doc = json::parse(text, nullptr, false);
        // A body that is not a JSON object is left exactly as it arrived.
        if (doc.is_discarded() || !doc.is_object()) return;
        rename_in(doc);
        // The body is dumped again even when no name in it differed, and changed is set either
        // way.
        text = dump(doc);
        changed = true;
    };
    if (q.is_multipart_form_data()) {
        auto it = copy.files.find("uploadmediarequest");
        if (it != copy.files.end()) renamed(it->second.content);
    } else if (!q.body.empty()) {
        renamed(copy.body);
    }
    if (!changed) return std::nullopt;
    return copy;
}

void State::answer_in_session_names(const std::string& endpoint, httplib::Response& r) {
    if (naming == 0) return;
    // Only these four answers carry names out; every other answer passes untouched.
    if (endpoint != "webwxinit" && endpoint != "webwxgetcontact" && endpoint != "webwxbatchgetcontact" &&
        endpoint != "webwxsync")
        return;
    json doc = json::parse(r.body, nullptr, false);
    // An answer that is not JSON, such as a malformed one, is left as it is.
    if (doc.is_discarded()) return;
    rename_out(doc);
    r.body = dump(doc);
}

std::string State::recipient_of(const std::string& endpoint, const httplib::Request& q) {
    // Returns the user a send request is addressed to, or "" when the endpoint is not a send or
    // the body cannot be read.
    if (!is_send_endpoint(endpoint)) return "";
    std::string text = q.body;
    if (q.is_multipart_form_data()) {
        auto it = q.files.find("uploadmediarequest");
        text = it == q.files.end() ? "" : it->second.content;
    }
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return "";
    // webwxverifyuser names its user in the Value of the first VerifyUserList entry.
    if (endpoint == "webwxverifyuser") {
        const json& list = doc.value("VerifyUserList", json::array());
        return list.is_array() && !list.empty() && list[0].is_object() ? list[0].value("Value", "") : "";
    }
    // An upload carries ToUserName at the top level; the other sends carry it under Msg.
    const json& holder = endpoint == "webwxuploadmedia" ? doc : doc.value("Msg", json::object());
    return holder.is_object() && holder.contains("ToUserName") && holder["ToUserName"].is_string()
               ? holder["ToUserName"].get<std::string>()
               : "";
}

}  // namespace tavrin::sim
