#include "chat/protocol_parsers.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace tavrin::web {
namespace {

using nlohmann::json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skip_spaces(std::string_view s, size_t& i)
{
    while (i < s.size() && is_space(s[i]))
        ++i;
}

long to_long(std::string_view digits, const char* what)
{
    long value = 0;
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    if (first != last && *first == '+')
        ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last)
        throw MalformedAnswer(std::string("not a number: ") + what);
    return value;
}

// The value assigned to `key` in the service's script-like answers:
// `key = 200;`, `key="text"`, `key:"0"` (with `separator` '=' or ':').
// Only a key that stands alone counts (not the tail of a longer name).
std::optional<std::string_view> assigned_value(std::string_view body, std::string_view key, char separator)
{
    size_t from = 0;
    while (true) {
        size_t at = body.find(key, from);
        if (at == std::string_view::npos)
            return std::nullopt;
        from = at + 1;
        if (at > 0) {
            char before = body[at - 1];
            if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '.')
                continue;
        }
        size_t i = at + key.size();
        skip_spaces(body, i);
        if (i >= body.size() || body[i] != separator)
            continue;
        ++i;
        skip_spaces(body, i);
        if (i >= body.size())
            return std::string_view();
        char quote = body[i];
        if (quote == '"' || quote == '\'') {
            size_t end = body.find(quote, i + 1);
            if (end == std::string_view::npos)
                throw MalformedAnswer("unterminated text for " + std::string(key));
            return body.substr(i + 1, end - i - 1);
        }
        size_t end = i;
        while (end < body.size() && !is_space(body[end]) && body[end] != ';' && body[end] != ','
               && body[end] != '}')
            ++end;
        return body.substr(i, end - i);
    }
}

long required_number(std::string_view body, std::string_view key, char separator)
{
    auto value = assigned_value(body, key, separator);
    if (!value)
        throw MalformedAnswer("missing " + std::string(key));
    return to_long(*value, std::string(key).c_str());
}

bool uuid_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '=' || c == '_' || c == '-' || c == '+'
           || c == '/';
}

// --- JSON helpers: tolerant of missing fields, strict about shapes that
// would make us misread what is there.

const json* member(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_field(const json& object, const char* key)
{
    const json* v = member(object, key);
    if (!v || v->is_null())
        return {};
    if (v->is_string())
        return v->get<std::string>();
    if (v->is_number_integer())
        return v->is_number_unsigned() ? std::to_string(v->get<unsigned long long>())
                                       : std::to_string(v->get<long long>());
    throw MalformedAnswer(std::string("field is not text: ") + key);
}

long long number_field(const json& object, const char* key)
{
    const json* v = member(object, key);
    if (!v || v->is_null())
        return 0;
    if (v->is_number_integer())
        return v->is_number_unsigned() ? static_cast<long long>(v->get<unsigned long long>())
                                       : v->get<long long>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (d >= -9.0e18 && d <= 9.0e18)
            return static_cast<long long>(d);
        throw MalformedAnswer(std::string("number out of range: ") + key);
    }
    if (v->is_string()) {
        std::string s = v->get<std::string>();
        if (s.empty())
            return 0;
        long long value = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (ec != std::errc() || end != s.data() + s.size())
            throw MalformedAnswer(std::string("field is not a number: ") + key);
        return value;
    }
    throw MalformedAnswer(std::string("field is not a number: ") + key);
}

const json& array_field(const json& object, const char* key, const json& empty)
{
    const json* v = member(object, key);
    if (!v || v->is_null())
        return empty;
    if (!v->is_array())
        throw MalformedAnswer(std::string("field is not a list: ") + key);
    return *v;
}

// Contact lists run to tens of thousands of records, each with dozens of
// fields we never read; dropping those while parsing keeps the peak of a
// large account's login small. Records start at depth 3 (answer, list,
// record); the answer's own fields and BaseResponse are kept whole.
bool keep_contact_fields(int depth, json::parse_event_t event, json& parsed)
{
    if (event != json::parse_event_t::key || depth < 3)
        return true;
    static const std::set<std::string> wanted = {"UserName",    "NickName",    "RemarkName", "DisplayName",
                                                 "ContactFlag", "VerifyFlag", "MemberList"};
    return parsed.is_string() && wanted.count(parsed.get_ref<const std::string&>()) > 0;
}

json parse_object(std::string_view body, bool contact_fields_only = false)
{
    json doc = contact_fields_only ? json::parse(body.begin(), body.end(), keep_contact_fields, false)
                                   : json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded())
        throw MalformedAnswer("answer is not JSON");
    if (!doc.is_object())
        throw MalformedAnswer("answer is not a JSON object");
    return doc;
}

BaseResponse read_base(const json& doc)
{
    const json* base = member(doc, "BaseResponse");
    if (!base || !base->is_object())
        throw MalformedAnswer("answer without BaseResponse");
    const json* ret = member(*base, "Ret");
    if (!ret || !(ret->is_number_integer() || ret->is_string()))
        throw MalformedAnswer("BaseResponse without Ret");
    BaseResponse out;
    long long value = number_field(*base, "Ret");
    if (value < -2147483648LL || value > 2147483647LL)
        throw MalformedAnswer("Ret out of range");
    out.ret = static_cast<long>(value);
    out.message = text_field(*base, "ErrMsg");
    return out;
}

ContactRecord read_contact(const json& record, int depth = 0)
{
    if (!record.is_object())
        throw MalformedAnswer("contact record is not an object");
    ContactRecord out;
    out.UserName = text_field(record, "UserName");
    out.NickName = emoji_markup_to_text(text_field(record, "NickName"));
    out.RemarkName = emoji_markup_to_text(text_field(record, "RemarkName"));
    out.DisplayName = emoji_markup_to_text(text_field(record, "DisplayName"));
    out.ContactFlag = number_field(record, "ContactFlag");
    out.VerifyFlag = number_field(record, "VerifyFlag");
    if (depth == 0) {
        json empty = json::array();
        for (const json& m : array_field(record, "MemberList", empty))
            out.MemberList.push_back(read_contact(m, depth + 1));
    }
    return out;
}

std::vector<ContactRecord> read_contacts(const json& doc, const char* key)
{
    json empty = json::array();
    std::vector<ContactRecord> out;
    for (const json& r : array_field(doc, key, empty))
        out.push_back(read_contact(r));
    return out;
}

SyncKey read_sync_key(const json& doc, const char* key)
{
    SyncKey out;
    const json* v = member(doc, key);
    if (!v || v->is_null())
        return out;
    if (!v->is_object())
        throw MalformedAnswer(std::string("sync key is not an object: ") + key);
    json empty = json::array();
    for (const json& pair : array_field(*v, "List", empty)) {
        if (!pair.is_object() || !member(pair, "Key") || !member(pair, "Val"))
            throw MalformedAnswer("sync key pair without Key or Val");
        out.pairs.emplace_back(number_field(pair, "Key"), number_field(pair, "Val"));
    }
    return out;
}

RawMessage read_message(const json& entry)
{
    if (!entry.is_object())
        throw MalformedAnswer("message is not an object");
    RawMessage m;
    m.MsgId = text_field(entry, "MsgId");
    m.FromUserName = text_field(entry, "FromUserName");
    m.ToUserName = text_field(entry, "ToUserName");
    m.MsgType = number_field(entry, "MsgType");
    m.Content = text_field(entry, "Content");
    m.FileName = text_field(entry, "FileName");
    m.Url = text_field(entry, "Url");
    m.AppMsgType = number_field(entry, "AppMsgType");
    m.CreateTime = number_field(entry, "CreateTime");
    m.StatusNotifyCode = number_field(entry, "StatusNotifyCode");
    if (const json* info = member(entry, "RecommendInfo"); info && info->is_object()) {
        m.Recommend.UserName = text_field(*info, "UserName");
        m.Recommend.NickName = emoji_markup_to_text(text_field(*info, "NickName"));
        m.Recommend.Content = text_field(*info, "Content");
        m.Recommend.Ticket = text_field(*info, "Ticket");
    }
    return m;
}

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool valid_code_point(unsigned long cp)
{
    return cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Splits an emoji hex run into code points: five digits for the planes
// above the first (they start with 1), four otherwise.
bool hex_run_to_text(std::string_view hex, std::string& out)
{
    if (hex.empty() || hex.size() > 64)
        return false;
    std::string result;
    size_t i = 0;
    while (i < hex.size()) {
        size_t left = hex.size() - i;
        size_t take = (hex[i] == '1' && left >= 5) ? 5 : 4;
        if (left < take)
            take = left;
        unsigned long cp = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + take, cp, 16);
        if (ec != std::errc() || end != hex.data() + i + take || !valid_code_point(cp))
            return false;
        append_utf8(result, static_cast<char32_t>(cp));
        i += take;
    }
    out += result;
    return true;
}

}  // namespace

std::string SyncKey::joined() const
{
    std::string out;
    for (const auto& [key, val] : pairs) {
        if (!out.empty())
            out += '|';
        out += std::to_string(key) + "_" + std::to_string(val);
    }
    return out;
}

nlohmann::json SyncKey::as_json() const
{
    json list = json::array();
    for (const auto& [key, val] : pairs)
        list.push_back({{"Key", key}, {"Val", val}});
    return {{"Count", pairs.size()}, {"List", list}};
}

JsLoginAnswer parse_jslogin(std::string_view body)
{
    JsLoginAnswer out;
    out.code = required_number(body, "window.QRLogin.code", '=');
    if (out.code == 200) {
        auto uuid = assigned_value(body, "window.QRLogin.uuid", '=');
        if (!uuid || uuid->empty() || uuid->size() > 128)
            throw MalformedAnswer("jslogin answer without uuid");
        for (char c : *uuid)
            if (!uuid_char(c))
                throw MalformedAnswer("jslogin uuid has unexpected characters");
        out.uuid = std::string(*uuid);
    }
    return out;
}

LoginPollAnswer parse_login_poll(std::string_view body)
{
    LoginPollAnswer out;
    out.code = required_number(body, "window.code", '=');
    if (out.code == 200) {
        auto uri = assigned_value(body, "window.redirect_uri", '=');
        if (!uri || uri->empty())
            throw MalformedAnswer("confirmed login without redirect_uri");
        for (char c : *uri)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
                throw MalformedAnswer("redirect_uri has control characters");
        out.redirect_uri = std::string(*uri);
    }
    return out;
}

LoginTokens parse_login_xml(std::string_view body)
{
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default,
                                                    pugi::encoding_utf8);
    if (!parsed)
        throw MalformedAnswer("login answer is not XML");
    pugi::xml_node root = doc.child("error");
    if (!root)
        throw MalformedAnswer("login answer without <error>");
    auto text_of = [&](const char* name) { return std::string(root.child(name).text().as_string()); };
    pugi::xml_node ret = root.child("ret");
    if (!ret)
        throw MalformedAnswer("login answer without <ret>");
    LoginTokens out;
    std::string ret_text = ret.text().as_string();
    while (!ret_text.empty() && is_space(ret_text.back()))
        ret_text.pop_back();
    size_t start = 0;
    while (start < ret_text.size() && is_space(ret_text[start]))
        ++start;
    out.ret = to_long(std::string_view(ret_text).substr(start), "ret");
    out.message = text_of("message");
    if (out.ret != 0)
        return out;
    out.skey = text_of("skey");
    out.wxsid = text_of("wxsid");
    out.wxuin = text_of("wxuin");
    out.pass_ticket = text_of("pass_ticket");
    if (out.skey.empty() || out.wxsid.empty() || out.wxuin.empty() || out.pass_ticket.empty())
        throw MalformedAnswer("login answer without its tokens");
    if (out.wxuin.size() > 19)
        throw MalformedAnswer("wxuin too long");
    for (char c : out.wxuin)
        if (c < '0' || c > '9')
            throw MalformedAnswer("wxuin is not a number");
    // Every token travels in URLs and headers: no control characters.
    for (const std::string* token : {&out.skey, &out.wxsid, &out.pass_ticket})
        for (char c : *token)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
                throw MalformedAnswer("login token has blanks or control characters");
    return out;
}

SyncCheckAnswer parse_synccheck(std::string_view body)
{
    if (body.find("window.synccheck") == std::string_view::npos)
        throw MalformedAnswer("not a synccheck answer");
    SyncCheckAnswer out;
    out.retcode = required_number(body, "retcode", ':');
    out.selector = required_number(body, "selector", ':');
    return out;
}

InitAnswer parse_init_answer(std::string_view body)
{
    json doc = parse_object(body);
    InitAnswer out;
    out.base = read_base(doc);
    if (out.base.ret != 0)
        return out;
    const json* user = member(doc, "User");
    if (!user || !user->is_object())
        throw MalformedAnswer("webwxinit answer without User");
    out.user = read_contact(*user);
    if (out.user.UserName.empty())
        throw MalformedAnswer("webwxinit answer without the own UserName");
    out.contacts = read_contacts(doc, "ContactList");
    out.sync_key = read_sync_key(doc, "SyncKey");
    if (out.sync_key.empty())
        throw MalformedAnswer("webwxinit answer without SyncKey");
    out.skey = text_field(doc, "SKey");
    return out;
}

ContactPage parse_contact_page(std::string_view body)
{
    json doc = parse_object(body, true);
    ContactPage out;
    out.base = read_base(doc);
    if (out.base.ret != 0)
        return out;
    if (!member(doc, "MemberList"))
        throw MalformedAnswer("webwxgetcontact answer without MemberList");
    out.members = read_contacts(doc, "MemberList");
    out.seq = number_field(doc, "Seq");
    return out;
}

BatchContactAnswer parse_batch_contact_answer(std::string_view body)
{
    json doc = parse_object(body, true);
    BatchContactAnswer out;
    out.base = read_base(doc);
    if (out.base.ret != 0)
        return out;
    if (!member(doc, "ContactList"))
        throw MalformedAnswer("webwxbatchgetcontact answer without ContactList");
    out.contacts = read_contacts(doc, "ContactList");
    return out;
}

SyncAnswer parse_sync_answer(std::string_view body)
{
    json doc = parse_object(body);
    SyncAnswer out;
    out.base = read_base(doc);
    if (out.base.ret != 0)
        return out;
    json empty = json::array();
    for (const json& entry : array_field(doc, "AddMsgList", empty))
        out.messages.push_back(read_message(entry));
    out.modified_contacts = read_contacts(doc, "ModContactList");
    for (const json& entry : array_field(doc, "DelContactList", empty)) {
        if (entry.is_object())
            out.deleted_contacts.push_back(text_field(entry, "UserName"));
        else if (entry.is_string())
            out.deleted_contacts.push_back(entry.get<std::string>());
        else
            throw MalformedAnswer("DelContactList entry of unexpected type");
    }
    out.sync_key = read_sync_key(doc, "SyncKey");
    out.sync_check_key = read_sync_key(doc, "SyncCheckKey");
    return out;
}

SendAnswer parse_send_answer(std::string_view body)
{
    json doc = parse_object(body);
    SendAnswer out;
    out.base = read_base(doc);
    if (out.base.ret == 0)
        out.msg_id = text_field(doc, "MsgID");
    return out;
}

UploadAnswer parse_upload_answer(std::string_view body)
{
    json doc = parse_object(body);
    UploadAnswer out;
    out.base = read_base(doc);
    if (out.base.ret == 0)
        out.media_id = text_field(doc, "MediaId");
    return out;
}

BaseResponse parse_plain_answer(std::string_view body)
{
    return read_base(parse_object(body));
}

std::string unescape_content(std::string_view content)
{
    static constexpr std::pair<std::string_view, std::string_view> named[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"},
        {"&apos;", "'"}, {"&nbsp;", " "}, {"<br/>", "\n"}, {"<br />", "\n"}, {"<br>", "\n"},
    };
    std::string out;
    out.reserve(content.size());
    size_t i = 0;
    while (i < content.size()) {
        char c = content[i];
        if (c != '&' && c != '<') {
            out += c;
            ++i;
            continue;
        }
        bool done = false;
        for (const auto& [from, to] : named) {
            if (content.substr(i, from.size()) == from) {
                out += to;
                i += from.size();
                done = true;
                break;
            }
        }
        if (!done && c == '&' && i + 2 < content.size() && content[i + 1] == '#') {
            // Numeric entities: &#NNN; and &#xHH;
            size_t semi = content.find(';', i + 2);
            if (semi != std::string_view::npos && semi - i <= 10) {
                std::string_view digits = content.substr(i + 2, semi - i - 2);
                int base = 10;
                if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
                    base = 16;
                    digits.remove_prefix(1);
                }
                unsigned long cp = 0;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
                if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()
                    && valid_code_point(cp)) {
                    append_utf8(out, static_cast<char32_t>(cp));
                    i = semi + 1;
                    done = true;
                }
            }
        }
        if (!done) {
            out += c;
            ++i;
        }
    }
    return out;
}

bool split_group_content(std::string_view content, std::string& member_name, std::string& text)
{
    if (content.empty() || content[0] != '@')
        return false;
    static constexpr std::string_view separator = ":<br/>";
    size_t at = content.find(separator);
    if (at == std::string_view::npos || at < 2)
        return false;
    std::string_view who = content.substr(0, at);
    for (char c : who)
        if (is_space(c) || c == '<' || c == '>')
            return false;
    member_name = std::string(who);
    text = std::string(content.substr(at + separator.size()));
    return true;
}

std::string emoji_markup_to_text(std::string_view name)
{
    static constexpr std::string_view open = "<span class=\"emoji emoji";
    static constexpr std::string_view close = "\"></span>";
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        size_t at = name.find(open, i);
        if (at == std::string_view::npos) {
            out.append(name.substr(i));
            break;
        }
        out.append(name.substr(i, at - i));
        size_t hex_start = at + open.size();
        size_t hex_end = hex_start;
        while (hex_end < name.size() && std::isxdigit(static_cast<unsigned char>(name[hex_end])))
            ++hex_end;
        if (name.substr(hex_end, close.size()) == close
            && hex_run_to_text(name.substr(hex_start, hex_end - hex_start), out)) {
            i = hex_end + close.size();
        } else {
            out.append(open);
            i = hex_start;
        }
    }
    return out;
}

}  // namespace tavrin::web
