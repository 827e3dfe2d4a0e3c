#include "chat/web/http/http_transport.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>

#include <curl/curl.h>

#include "chat/web/http/thread_connections.h"
#include "chat/web/http/tls_checks.h"

namespace tavrin::web {
namespace {

struct GlobalInit {
    GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_global_init()
{
    static GlobalInit once;
}

struct Sink {
    CURL* easy = nullptr;
    size_t limit = kDefaultMaxBody;
    size_t received = 0;
    std::string body;
    const std::function<void(std::string_view)>* on_body = nullptr;
    bool too_big = false;
    bool sets_cookies = false;  // the answer has a Set-Cookie header
    std::exception_ptr failure;
};

size_t read_header(char* data, size_t size, size_t count, void* user)
{
    static constexpr std::string_view kSetCookie = "set-cookie:";
    const size_t n = size * count;
    if (n >= kSetCookie.size()
        && std::equal(kSetCookie.begin(), kSetCookie.end(), data,
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        static_cast<Sink*>(user)->sets_cookies = true;
    return n;
}

size_t write_body(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (n > sink->limit - sink->received) {
        sink->too_big = true;
        return 0;
    }
    sink->received += n;
    // Nothing may unwind through libcurl: keep it for perform to raise.
    try {
        if (*sink->on_body) {
            (*sink->on_body)(std::string_view(data, n));
        } else {
            if (sink->body.empty()) {
                // A large answer (a page of contacts, a batch of members)
                // grown by doubling holds its old and new buffers at once at
                // the peak; the announced length lets it be taken in one.
                curl_off_t length = -1;
                if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK
                    && length > 0 && static_cast<size_t>(length) <= sink->limit)
                    sink->body.reserve(static_cast<size_t>(length));
            }
            sink->body.append(data, n);
        }
    } catch (...) {
        sink->failure = std::current_exception();
        return 0;
    }
    return n;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

TransportFailure kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
        return TransportFailure::unreachable;
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
        return TransportFailure::broken_answer;
    case CURLE_FILESIZE_EXCEEDED:
        return TransportFailure::too_large;
    default:
        return TransportFailure::other;
    }
}

// Keeps a transfer's easy handle in the thread's multi handle while it runs.
class Added {
public:
    Added(CURLM* multi, CURL* easy)
        : multi_(multi), easy_(easy), ok_(curl_multi_add_handle(multi_, easy_) == CURLM_OK) {}
    ~Added()
    {
        if (ok_)
            curl_multi_remove_handle(multi_, easy_);
    }
    Added(const Added&) = delete;
    Added& operator=(const Added&) = delete;

    bool ok() const { return ok_; }

private:
    CURLM* multi_;
    CURL* easy_;
    bool ok_;
};

}  // namespace

HttpTransport::HttpTransport(std::chrono::milliseconds connect_timeout, std::string user_agent, TestNetwork test)
    : connect_timeout_(connect_timeout),
      user_agent_(std::move(user_agent)),
      test_(std::move(test)),
      connect_to_(nullptr, &curl_slist_free_all),
      connections_(std::make_shared<Connections>())
{
    // Any host, any port: nothing of a test leaves the port it names.
    if (!test_.connect_all_to.empty())
        connect_to_.reset(curl_slist_append(nullptr, ("::" + test_.connect_all_to).c_str()));
}

void HttpTransport::prepare()
{
    // A set-up that failed is tried again by the next transfer.
    std::call_once(prepared_, [this] { set_up(); });
}

void HttpTransport::set_up()
{
    ensure_global_init();
    share_ = curl_share_init();
    if (!share_)
        throw TransportError(TransportFailure::other, "cannot set up HTTP");
    // Name lookups and TLS sessions are shared by every thread's transfers,
    // which libcurl supports with these locks; connections and cookies are
    // not (see thread_connections.h and cookie_store.h).
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpTransport::lock_share);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpTransport::unlock_share);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpTransport::~HttpTransport()
{
    // Connections first: closing one may still look into the share.
    connections_->close_all();
    if (share_)
        curl_share_cleanup(share_);
}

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
    prepare();
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy)
        throw TransportError(TransportFailure::other, "cannot start a transfer");
    CURL* e = easy.get();
    Sink sink;
    sink.easy = e;
    sink.limit = request.max_body;
    sink.on_body = &request.on_body;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    set_tls_checks(e, test_.ca_file);
    if (connect_to_)
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
    // gzip only: offered every encoding, a server may pick one that costs
    // it far more to make than the small answers are worth.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &read_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);

    curl_slist* raw_headers = nullptr;
    for (const std::string& h : request.headers)
        raw_headers = curl_slist_append(raw_headers, h.c_str());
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
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
        }
    }

    if (request.abort && request.abort())
        throw TransportError(TransportFailure::aborted, "transfer abandoned");

    // The handle gets the store's cookies; what it holds after the transfer
    // goes back, so a handle never sees another thread's transfer at work.
    const std::vector<std::string> jar_before = cookies_.load_into(e);

    Lease lease(connections_);
    if (!lease.get())
        throw TransportError(TransportFailure::other, "cannot start a transfer");
    bool aborted = false;
    bool failed = false;
    CURLcode result = CURLE_OK;
    {
        // The multi interface lets the transfer be looked in on between
        // short waits, so a stop never sits out a 25-second long poll.
        Added added(lease.get(), e);
        failed = !added.ok();
        int running = 1;
        while (!failed) {
            if (curl_multi_perform(lease.get(), &running) != CURLM_OK) {
                failed = true;
                break;
            }
            if (!running)
                break;
            if (request.abort && request.abort()) {
                aborted = true;
                break;
            }
            curl_multi_poll(lease.get(), nullptr, 0, 100, nullptr);
        }
        if (!aborted && !failed) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(lease.get(), &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == e)
                    result = msg->data.result;
        }
    }
    // Without a Set-Cookie the handle's jar is what it was given, less what
    // expired meanwhile, which the store leaves out by itself.
    if (sink.sets_cookies)
        cookies_.take_back_cookies(e, jar_before);

    if (aborted)
        throw TransportError(TransportFailure::aborted, "transfer abandoned");
    if (failed)
        throw TransportError(TransportFailure::other, "transfer failed");
    if (sink.failure)
        std::rethrow_exception(sink.failure);
    if (sink.too_big)
        throw TransportError(TransportFailure::too_large,
                             "answer larger than " + std::to_string(request.max_body) + " bytes");
    if (result != CURLE_OK)
        throw TransportError(kind_of(result), curl_easy_strerror(result));

    HttpResponse response;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status < 200 || response.status > 299)
        throw TransportError(TransportFailure::http_status, "HTTP status " + std::to_string(response.status),
                             response.status);
    response.body = std::move(sink.body);
    return response;
}

}  // namespace tavrin::web
