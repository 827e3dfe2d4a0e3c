/*
 * Reads, writes and removes the login state kept between runs, stored as a JSON object with a
 * format number, seven text members and a cookie array. Loading refuses anything that does not
 * match in full: a wrong format, a missing or non-text member, an empty origin or uin, a uin that
 * is not one to nineteen digits, a cookie line that is not a string, or sid and skey where one is
 * set without the other. Every failure, thrown ones included, becomes none. Saving writes the
 * whole state through the private-file helpers.
 */
#include "chat/web/kept_login_state.h"

#include <nlohmann/json.hpp>

#include "files/private_file.h"

namespace tavrin::web {
namespace {

using nlohmann::json;

// The size limit handed to read_private_file: 1u << 20, that is 1,048,576 bytes.
constexpr size_t kMaxStateSize = 1u << 20;
// A file whose "format" is not exactly this integer is refused.
constexpr int kFormat = 1;

// A member that is missing or is not a string fails the whole load; an empty string is accepted
// here and checked by the caller where it matters.
bool text_member(const json& doc, const char* key, std::string& out)
{
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

KeptLoginState KeptLoginState::without_session() const
{
    // Origin, uin, device_id and cookies are copied and kept; only the four session fields below
    // are cleared.
    KeptLoginState out = *this;
    out.sid.clear();
    out.skey.clear();
    out.pass_ticket.clear();
    out.user_name.clear();
    return out;
}

std::optional<KeptLoginState> load_kept_login_state(const std::string& path) noexcept
{
    try {
        std::optional<std::string> data = read_private_file(path, kMaxStateSize);
        if (!data)
            return std::nullopt;
        // Parsing with exceptions turned off gives a discarded value for bad JSON instead of
        // throwing.
        json doc = json::parse(*data, nullptr, false);
        if (doc.is_discarded() || !doc.is_object())
            return std::nullopt;
        auto format = doc.find("format");
        if (format == doc.end() || !format->is_number_integer() || format->get<int>() != kFormat)
            return std::nullopt;
        KeptLoginState state;
        if (!text_member(doc, "session_origin", state.session_origin) || !text_member(doc, "uin", state.uin)
            || !text_member(doc, "sid", state.sid) || !text_member(doc, "skey", state.skey)
            || !text_member(doc, "pass_ticket", state.pass_ticket)
            || !text_member(doc, "device_id", state.device_id)
            || !text_member(doc, "user_name", state.user_name))
            return std::nullopt;
        if (state.session_origin.empty() || state.uin.empty())
            return std::nullopt;
        // Both tokens, or neither (a state kept for a push login only).
        if (state.sid.empty() != state.skey.empty())
            return std::nullopt;
        // Digits only, with no sign or spaces: "-1" and "12a" are refused.
        for (char c : state.uin)
            if (c < '0' || c > '9')
                return std::nullopt;
        // Twenty or more digits are refused.
        if (state.uin.size() > 19)
            return std::nullopt;
        auto cookies = doc.find("cookies");
        if (cookies == doc.end() || !cookies->is_array())
            return std::nullopt;
        // A single non-string line refuses the whole state rather than being skipped; an empty
        // array still loads, though can_push is then false.
        for (const json& line : *cookies) {
            if (!line.is_string())
                return std::nullopt;
            state.cookies.push_back(line.get<std::string>());
        }
        return state;
    } catch (...) {
        return std::nullopt;
    }
}

void save_kept_login_state(const std::string& path, const KeptLoginState& state)
{
    json doc = {
        {"format", kFormat},
        {"session_origin", state.session_origin},
        {"uin", state.uin},
        {"sid", state.sid},
        {"skey", state.skey},
        {"pass_ticket", state.pass_ticket},
        {"device_id", state.device_id},
        {"user_name", state.user_name},
        {"cookies", state.cookies},
    };
    // Invalid UTF-8 in a cookie must not make the state unwritable.
    std::string data = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // Errors from write_private_file are not caught here and reach the caller.
    write_private_file(path, data, "the login state");
}

void delete_kept_login_state(const std::string& path) noexcept
{
    try {
        // Every failure is swallowed, so a state that cannot be removed stays on disk without any
        // sign.
        remove_private_file(path, "the login state");
    } catch (...) {
    }
}

}  // namespace tavrin::web
