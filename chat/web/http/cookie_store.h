// The session's cookies, one store for every thread's transfers.
//
// A transfer's handle is not shared with other threads, and neither is its
// cookie engine: the handle starts from the store's cookies, and what it
// ends with goes back, so a handle never sees another thread's transfer at
// work.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef void CURL;

namespace tavrin::web {

class CookieStore {
public:
    // Gives a transfer's handle the store's cookies that have not expired.
    // Returns them, for take_back_cookies.
    std::vector<std::string> load_into(CURL* handle) const;
    // Merges what one transfer's handle ended with into the store: new and
    // changed cookies in, cookies it dropped or let expire out. `before`:
    // what load_into returned. Only needed when the answer set cookies.
    void take_back_cookies(CURL* handle, const std::vector<std::string>& before);

    // The jar in libcurl's one-line-per-cookie form, to keep and restore.
    std::vector<std::string> export_cookies() const;
    void import_cookies(const std::vector<std::string>& lines);
    void clear_cookies();
    std::optional<std::string> cookie_value(const std::string& name) const;
    // Counts every change of what the store holds (a cookie set, replaced
    // or dropped by an answer, an import, a clear): whoever keeps the jar
    // elsewhere looks again only when it moved.
    unsigned long changes() const { return changes_.load(); }

private:
    std::atomic<unsigned long> changes_{0};
    mutable std::mutex cookies_mutex_;
    std::map<std::string, std::string> cookies_;  // by domain, path and name: the jar line
};

}  // namespace tavrin::web
