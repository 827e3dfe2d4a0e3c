/*
 * Turns the service's escaped text into plain UTF-8. unescape_content walks Content byte by byte,
 * replacing named entities and line-break tags from a fixed table, then numeric entities, and
 * copying anything unmatched as it stands. split_group_content cuts the "@member:<br/>" prefix off
 * a group message and leaves the text still escaped. emoji_markup_to_text finds each emoji span,
 * decodes its hex run through hex_run_to_text and append_utf8, and keeps the markup when the run
 * is not valid code points.
 */
#include "chat/web/answers/message_text.h"

#include <cctype>
#include <charconv>
#include <utility>

namespace tavrin::web {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void append_utf8(std::string& out, char32_t cp)
{
    // Picks one to four bytes by range. Callers pass only values valid_code_point accepted, so
    // surrogates and values past U+10FFFF never get here. Example: U+1F525 takes the last branch
    // and gives F0 9F 94 A5.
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
    // Zero is refused too, so an entity or emoji run that would decode to NUL stays as written.
    return cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Splits an emoji hex run into code points: five digits for the planes
// above the first (they start with 1), four otherwise.
bool hex_run_to_text(std::string_view hex, std::string& out)
{
    if (hex.empty() || hex.size() > 64)
        return false;
    // The result is built aside and appended only on success, so a run that fails partway adds
    // nothing to out.
    std::string result;
    size_t i = 0;
    while (i < hex.size()) {
        size_t left = hex.size() - i;
        // Example: "1f6001f525" splits into 1f600 and 1f525, while "2764" is a single four-digit
        // run. A short tail is read with the digits that are left.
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
            // At most ten characters from & to the semicolon: "&#x1F525;" spans eight. A longer
            // run is copied as plain text.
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
        // An unrecognised & or < copies only that byte and moves on by one, so the bytes after it
        // are still scanned.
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
    // at < 2 requires at least one character after @. The first separator found ends the member
    // name.
    if (at == std::string_view::npos || at < 2)
        return false;
    std::string_view who = content.substr(0, at);
    // A name holding spaces or angle brackets is taken as ordinary text, not a member prefix.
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
        // The cast keeps bytes above 0x7F in range for std::isxdigit.
        while (hex_end < name.size() && std::isxdigit(static_cast<unsigned char>(name[hex_end])))
            ++hex_end;
        if (name.substr(hex_end, close.size()) == close
            && hex_run_to_text(name.substr(hex_start, hex_end - hex_start), out)) {
            i = hex_end + close.size();
        } else {
            // Only the opening text is copied. Scanning resumes at the hex digits, which are then
            // copied as ordinary text along with the closing markup.
            out.append(open);
            i = hex_start;
        }
    }
    return out;
}

}  // namespace tavrin::web
