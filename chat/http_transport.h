// HTTP over libcurl for the web-session client.
//
// One transport per client; every thread may use it at once. Cookies live
// in one jar shared by all transfers, so what the service sets on one
// request goes back on every later one. Redirects are never followed: the
// client decides where it goes.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

typedef void CURLSH;

namespace tavrin::web {

class TransportError : public std::runtime_error {
public:
    TransportError(const std::string& what, bool aborted = false)
        : std::runtime_error(what), aborted_(aborted) {}
    // The transfer was ended by the request's own abort check.
    bool aborted() const { return aborted_; }

private:
    bool aborted_;
};

struct FormPart {
    std::string name;
    std::string value;
    std::string file_name;     // non-empty: sent as a file part
    std::string content_type;  // for file parts
};

struct HttpRequest {
    std::string url;
    bool post = false;
    std::string body;          // POST without form parts
    std::string content_type;  // of body
    std::vector<FormPart> form;  // non-empty: multipart/form-data
    std::vector<std::string> headers;  // "Name: value"
    std::chrono::milliseconds timeout{30000};
    // Asked about ten times a second while the transfer runs; true ends it.
    std::function<bool()> abort;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpTransport {
public:
    explicit HttpTransport(std::chrono::milliseconds connect_timeout, std::string user_agent);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Raises TransportError on any failure, a status other than 2xx
    // included. The message never holds the URL (it carries tokens).
    HttpResponse perform(const HttpRequest& request);

    // The jar in libcurl's one-line-per-cookie form, to keep and restore.
    std::vector<std::string> export_cookies() const;
    void import_cookies(const std::vector<std::string>& lines);
    void clear_cookies();
    std::optional<std::string> cookie_value(const std::string& name) const;

    // Largest answer we accept; the service's biggest is a contact page.
    static constexpr size_t kMaxBody = 32u << 20;

private:
    static void lock_share(void*, int data, int, void* self);
    static void unlock_share(void*, int data, void* self);

    std::chrono::milliseconds connect_timeout_;
    std::string user_agent_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, 16> share_locks_;
};

}  // namespace tavrin::web
