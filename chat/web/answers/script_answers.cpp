// The answers that are not JSON: the script-like ones (jslogin, the login
// poll, synccheck) and the login page's XML.
#include "chat/web/answers/answer_readers.h"

#include <cctype>
#include <charconv>
#include <optional>

#include <pugixml.hpp>

namespace tavrin::web {
namespace {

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

}  // namespace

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

}  // namespace tavrin::web
