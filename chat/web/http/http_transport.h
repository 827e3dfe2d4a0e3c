// HTTP over libcurl for the web-session client.
//
// One transport per client; every thread may use it at once. Each thread's
// transfers run on connections that only that thread uses, kept open
// between its transfers: libcurl cannot share a connection between threads
// that run transfers at the same time. The session's cookies live in the
// transport's own store, so what the service sets on one thread's request
// goes back on every later request of any thread. Redirects are never
// followed: the client decides where it goes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chat/web/http/cookie_store.h"
#include "chat/web/http/test_network.h"

typedef void CURLSH;
struct curl_slist;

namespace tavrin::web {

// What went wrong, coarsely enough to tell a person in a few words.
enum class TransportFailure {
    unreachable,    // no answer: name lookup, connection, TLS, timeout, the connection broke or stayed silent
    http_status,    // an answer with a status other than 2xx
    too_large,      // the answer went past the request's max_body
    broken_answer,  // cut short, or not readable in the encoding it claims
    aborted,        // the request's own abort check ended it
    other,          // anything else, setting up a transfer among it
};

class TransportError : public std::runtime_error {
public:
    TransportError(const std::string& what, bool aborted = false)
        : std::runtime_error(what), kind_(aborted ? TransportFailure::aborted : TransportFailure::other) {}
    TransportError(TransportFailure kind, const std::string& what, long status = 0)
        : std::runtime_error(what), kind_(kind), status_(status) {}

    TransportFailure kind() const { return kind_; }
    // The transfer was ended by the request's own abort check.
    bool aborted() const { return kind_ == TransportFailure::aborted; }
    // The answer's status for http_status; 0 otherwise.
    long status() const { return status_; }

private:
    TransportFailure kind_;
    long status_ = 0;
};

struct FormPart {
    std::string name;
    std::string value;
    std::string file_name;     // non-empty: sent as a file part
    std::string content_type;  // for file parts
};

// The largest answer a request accepts unless it says otherwise; the
// service's usual biggest is a contact page.
inline constexpr size_t kDefaultMaxBody = 32u << 20;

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
    // The answer's body, decoded, may not grow past this (too_large).
    size_t max_body = kDefaultMaxBody;
    // Set: the body is handed over piece by piece as it arrives instead of
    // collected in HttpResponse::body, which then stays empty. Pieces may
    // come before the status is known to be 2xx. Whatever it throws ends
    // the transfer and comes out of perform. It must not use the transport.
    std::function<void(std::string_view)> on_body;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpTransport {
public:
    // Makes nothing of libcurl yet: that waits for prepare() or the first
    // transfer, so that a transport may be made before the window shows.
    // `test`: for tests only (see test_network.h); empty, as the program has it.
    HttpTransport(std::chrono::milliseconds connect_timeout, std::string user_agent, TestNetwork test = {});
    // No transfer of this transport may still be running; threads that
    // used it may live on.
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Sets libcurl up (its global state, TLS, the share of name lookups and
    // TLS sessions), once. Raises TransportError when it cannot.
    void prepare();

    // Raises TransportError on any failure, a status other than 2xx
    // included. The message never holds the URL (it carries tokens).
    HttpResponse perform(const HttpRequest& request);

    // The jar in libcurl's one-line-per-cookie form, to keep and restore.
    std::vector<std::string> export_cookies() const { return cookies_.export_cookies(); }
    void import_cookies(const std::vector<std::string>& lines) { cookies_.import_cookies(lines); }
    void clear_cookies() { cookies_.clear_cookies(); }
    std::optional<std::string> cookie_value(const std::string& name) const { return cookies_.cookie_value(name); }
    // Moves whenever the jar changes (see CookieStore::changes).
    unsigned long cookie_changes() const { return cookies_.changes(); }

    static constexpr size_t kMaxBody = kDefaultMaxBody;

    // Each thread's open connections, per transport.
    struct Connections;

private:
    void set_up();
    static void lock_share(void*, int data, int, void* self);
    static void unlock_share(void*, int data, void* self);

    std::chrono::milliseconds connect_timeout_;
    std::string user_agent_;
    TestNetwork test_;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> connect_to_;
    std::shared_ptr<Connections> connections_;
    std::once_flag prepared_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, 16> share_locks_;

    CookieStore cookies_;
};

}  // namespace tavrin::web
