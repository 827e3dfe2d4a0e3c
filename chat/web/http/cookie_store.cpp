#include "chat/web/http/cookie_store.h"

#include <cstdlib>
#include <ctime>
#include <memory>

#include <curl/curl.h>

namespace tavrin::web {
namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// ---- the cookie store's lines ----------------------------------------------

std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == '\t')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// A jar line: domain, tail match, path, secure, expiry (0: ends with the
// session), name, value.
struct JarLine {
    std::string key;  // domain, path and name: what the service replaces a cookie by
    std::string name;
    std::string value;
    long long expires = 0;
};

std::optional<JarLine> read_line(const std::string& line)
{
    std::vector<std::string> f = split_tabs(line);
    if (f.size() != 7)
        return std::nullopt;
    static const std::string kHttpOnly = "#HttpOnly_";
    std::string domain = f[0].rfind(kHttpOnly, 0) == 0 ? f[0].substr(kHttpOnly.size()) : f[0];
    JarLine j;
    j.key = domain + '\t' + f[2] + '\t' + f[5];
    j.name = f[5];
    j.value = f[6];
    j.expires = std::strtoll(f[4].c_str(), nullptr, 10);
    return j;
}

// As libcurl counts it: past its expiry, a cookie is gone.
bool expired(const JarLine& j, long long now)
{
    return j.expires != 0 && j.expires < now;
}

long long now_seconds()
{
    return static_cast<long long>(std::time(nullptr));
}

std::vector<std::string> jar_of(CURL* e)
{
    std::vector<std::string> lines;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
        for (curl_slist* it = list; it; it = it->next)
            lines.emplace_back(it->data);
        curl_slist_free_all(list);
    }
    return lines;
}

void load_jar(CURL* e, const std::vector<std::string>& lines)
{
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on
    for (const std::string& line : lines) {
        // Only whole jar lines: a line of another form would be read by
        // libcurl as a command or a header.
        if (read_line(line))
            curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
    }
}

}  // namespace

std::vector<std::string> CookieStore::load_into(CURL* handle) const
{
    // The store holds lines as the handle's jar writes them (they all came
    // from one), so what goes in is what the jar holds before the transfer.
    std::vector<std::string> lines;
    const long long now = now_seconds();
    {
        std::lock_guard lock(cookies_mutex_);
        lines.reserve(cookies_.size());
        for (const auto& [key, line] : cookies_)
            if (auto j = read_line(line); j && !expired(*j, now))
                lines.push_back(line);
    }
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on
    for (const std::string& line : lines)
        curl_easy_setopt(handle, CURLOPT_COOKIELIST, line.c_str());
    return lines;
}

void CookieStore::take_back_cookies(CURL* handle, const std::vector<std::string>& before)
{
    const std::vector<std::string> after = jar_of(handle);
    if (before.empty() && after.empty())
        return;
    std::map<std::string, std::string> had;
    for (const std::string& line : before)
        if (auto j = read_line(line))
            had.emplace(j->key, line);
    const long long now = now_seconds();
    std::lock_guard lock(cookies_mutex_);
    const std::map<std::string, std::string> held = cookies_;
    for (const std::string& line : after) {
        auto j = read_line(line);
        if (!j)
            continue;
        auto it = had.find(j->key);
        const bool unchanged = it != had.end() && it->second == line;
        if (it != had.end())
            had.erase(it);
        // A cookie the service deleted is one it set to expire in the past.
        if (expired(*j, now))
            cookies_.erase(j->key);
        else if (!unchanged)
            cookies_[j->key] = line;
    }
    // What the handle had and lost, it dropped for having expired; what
    // expired before the transfer it was never given.
    for (const auto& [key, line] : had)
        cookies_.erase(key);
    std::erase_if(cookies_, [&](const auto& entry) {
        auto j = read_line(entry.second);
        return !j || expired(*j, now);
    });
    if (cookies_ != held)
        ++changes_;
}

std::vector<std::string> CookieStore::export_cookies() const
{
    std::vector<std::string> lines;
    const long long now = now_seconds();
    std::lock_guard lock(cookies_mutex_);
    for (const auto& [key, line] : cookies_)
        if (auto j = read_line(line); j && !expired(*j, now))
            lines.push_back(line);
    return lines;
}

void CookieStore::import_cookies(const std::vector<std::string>& lines)
{
    // Through libcurl's reader, so the store holds lines in its form and
    // only those it would keep.
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy)
        return;
    load_jar(easy.get(), lines);
    const long long now = now_seconds();
    std::vector<std::string> read = jar_of(easy.get());
    std::lock_guard lock(cookies_mutex_);
    for (const std::string& line : read)
        if (auto j = read_line(line); j && !expired(*j, now))
            cookies_[j->key] = line;
    ++changes_;
}

void CookieStore::clear_cookies()
{
    std::lock_guard lock(cookies_mutex_);
    cookies_.clear();
    ++changes_;
}

std::optional<std::string> CookieStore::cookie_value(const std::string& name) const
{
    const long long now = now_seconds();
    std::lock_guard lock(cookies_mutex_);
    for (const auto& [key, line] : cookies_)
        if (auto j = read_line(line); j && j->name == name && !expired(*j, now))
            return j->value;
    return std::nullopt;
}

}  // namespace tavrin::web
