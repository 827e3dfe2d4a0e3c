/*
 * Runs HTTP requests for one client over libcurl, from any number of threads at once. One share
 * handle holds the cookies, DNS cache, TLS sessions and open connections of every transfer, and
 * libcurl calls back into 16 mutexes to guard them. Each perform() builds its own easy handle and
 * drives it through a multi handle in waits of at most 100 ms, so the request's abort check is
 * heard. It caps the body at kMaxBody and turns every failure into TransportError. The cookie
 * methods reach the same shared jar through short-lived easy handles.
 */
#include "chat/http_transport.h"

#include <memory>

#include <curl/curl.h>

namespace tavrin::web {
namespace {

// A function-local static: its constructor runs curl_global_init exactly once, on the first
// transport made, and C++ makes that first run thread-safe.
struct GlobalInit {
    GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_global_init()
{
    static GlobalInit once;
}

struct Sink {
    std::string body;
    bool too_big = false;
};

// Receives the body as libcurl delivers it. Returning fewer bytes than offered makes libcurl end
// the transfer with a write error; too_big lets perform() report the size instead. Example: with
// 32 MiB already held, a further chunk of even one byte is refused.
size_t write_body(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->body.size() + n > HttpTransport::kMaxBody) {
        sink->too_big = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// Splits on every tab and keeps empty fields: "a\tb\t" gives "a", "b", "", and an empty line gives
// one empty field. libcurl's jar lines have seven fields, the name sixth and the value seventh.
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

}  // namespace

HttpTransport::HttpTransport(std::chrono::milliseconds connect_timeout, std::string user_agent)
    : connect_timeout_(connect_timeout), user_agent_(std::move(user_agent))
{
    ensure_global_init();
    share_ = curl_share_init();
    if (!share_)
        throw TransportError("cannot set up HTTP");
    // libcurl calls these around every use of shared data and passes this transport back as the
    // user pointer. The destructor cleans up the share handle before share_locks_ is destroyed.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpTransport::lock_share);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpTransport::unlock_share);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Requests reuse open connections, whichever thread makes them: a reply
    // is three requests, and a new connection each would cost more than the
    // exchange itself.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HttpTransport::~HttpTransport()
{
    curl_share_cleanup(share_);
}

// data is the kind of shared data libcurl is about to touch. Each kind maps to one of the 16
// mutexes by its value modulo 16, so lock and unlock of one kind always meet the same mutex.
void HttpTransport::lock_share(void*, int data, int, void* self)
{
    static_cast<HttpTransport*>(self)->share_locks_.at(static_cast<size_t>(data) % 16).lock();
}

void HttpTransport::unlock_share(void*, int data, void* self)
{
    static_cast<HttpTransport*>(self)->share_locks_.at(static_cast<size_t>(data) % 16).unlock();
}

HttpResponse HttpTransport::perform(const HttpRequest& request)
{
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy)
        throw TransportError("cannot start a transfer");
    CURL* e = easy.get();
    Sink sink;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on
    // Keeps libcurl from using signals, as libcurl requires when transfers run on several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
    // An empty list offers every encoding this libcurl can decode. write_body then receives
    // decoded bytes, so kMaxBody limits the decoded size.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

    curl_slist* raw_headers = nullptr;
    for (const std::string& h : request.headers)
        raw_headers = curl_slist_append(raw_headers, h.c_str());
    // A plain body gets its Content-Type here. A multipart form gets its own Content-Type, with
    // the boundary, from libcurl, so none is added for it.
    if (request.post && request.form.empty() && !request.content_type.empty())
        raw_headers = curl_slist_append(raw_headers, ("Content-Type: " + request.content_type).c_str());
    Headers headers(raw_headers, &curl_slist_free_all);
    if (headers)
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    Mime mime(nullptr, &curl_mime_free);
    if (request.post) {
        if (!request.form.empty()) {
            mime.reset(curl_mime_init(e));
            for (const FormPart& part : request.form) {
                curl_mimepart* p = curl_mime_addpart(mime.get());
                curl_mime_name(p, part.name.c_str());
                curl_mime_data(p, part.value.data(), part.value.size());
                if (!part.file_name.empty())
                    curl_mime_filename(p, part.file_name.c_str());
                if (!part.content_type.empty())
                    curl_mime_type(p, part.content_type.c_str());
            }
            curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
        } else {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            // The size is set before the copy so libcurl copies exactly body.size() bytes, NUL
            // bytes included, rather than measuring a C string.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
        }
    }

    // Checked once before any connection is made, so an abort already asked for costs no traffic.
    if (request.abort && request.abort())
        throw TransportError("transfer abandoned", true);

    // The multi interface lets the transfer be looked in on between short
    // waits, so a stop never sits out a 25-second long poll.
    Multi multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi)
        throw TransportError("cannot start a transfer");
    curl_multi_add_handle(multi.get(), e);
    bool aborted = false;
    int running = 1;
    while (true) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), e);
            throw TransportError("transfer failed");
        }
        if (!running)
            break;
        if (request.abort && request.abort()) {
            aborted = true;
            break;
        }
        // Waits up to 100 ms for socket activity, so the abort check runs about ten times a second
        // even while nothing arrives.
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    CURLcode result = CURLE_OK;
    if (!aborted) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e)
                result = msg->data.result;
    }
    // The handle is taken off the multi handle before either handle is cleaned up. The outcomes
    // are then checked in order: abort, size, libcurl's result, HTTP status. A body cut off by
    // write_body therefore reports as too large, not as a write error.
    curl_multi_remove_handle(multi.get(), e);
    if (aborted)
        throw TransportError("transfer abandoned", true);
    if (sink.too_big)
        throw TransportError("answer too large");
    if (result != CURLE_OK)
        throw TransportError(curl_easy_strerror(result));

    HttpResponse response;
    // Any status outside 200 to 299 throws and the body is dropped, and so does a redirect, since
    // none is followed.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status < 200 || response.status > 299)
        throw TransportError("HTTP status " + std::to_string(response.status));
    response.body = std::move(sink.body);
    return response;
}

// A throwaway handle, joined to share_ with the cookie engine on, sees the shared jar; its list is
// copied out and freed here. If no easy handle can be made, the list is empty.
std::vector<std::string> HttpTransport::export_cookies() const
{
    std::vector<std::string> lines;
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy)
        return lines;
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_);
    curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &list) == CURLE_OK) {
        for (curl_slist* it = list; it; it = it->next)
            lines.emplace_back(it->data);
        curl_slist_free_all(list);
    }
    return lines;
}

void HttpTransport::import_cookies(const std::vector<std::string>& lines)
{
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy)
        return;
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_);
    curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");
    for (const std::string& line : lines) {
        // Only whole jar lines: a line of another form would be read by
        // libcurl as a command or a header.
        if (split_tabs(line).size() != 7)
            continue;
        curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str());
    }
}

void HttpTransport::clear_cookies()
{
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy)
        return;
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_);
    curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");
    // "ALL" erases every cookie held in memory, which here is the jar shared by all transfers.
    curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, "ALL");
}

// Scans the exported jar and returns the value field of the first line whose name field matches.
// Example: a line ending "\tsid\tabc" gives "abc" for "sid".
std::optional<std::string> HttpTransport::cookie_value(const std::string& name) const
{
    for (const std::string& line : export_cookies()) {
        std::vector<std::string> fields = split_tabs(line);
        if (fields.size() == 7 && fields[5] == name)
            return fields[6];
    }
    return std::nullopt;
}

}  // namespace tavrin::web
