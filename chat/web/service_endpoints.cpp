/*
 * Decides which hosts the client talks to and which redirects it may follow. Every URL is read
 * through parse_url, which lets libcurl split it, so each decision sees the scheme, host and port
 * that the transfer itself would use. A ServiceEndpoints built with an empty origin picks among
 * fixed live hosts, and derives the push and file hosts from the session host's name. One built
 * with an origin gives that origin for every role and accepts only redirects back to it.
 */
#include "chat/web/service_endpoints.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>

namespace tavrin::web {
namespace {

std::string lower(std::string s)
{
    // The cast to unsigned char comes first because passing a negative char to std::tolower is
    // undefined.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool ends_with(const std::string& s, const std::string& tail)
{
    // The size test is strict, so a host that is only the tail itself fails. The leading dot in
    // the tails keeps out a host that merely ends in the same letters.
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool live_session_host(const UrlParts& url)
{
    // A stated port of 443 passes just as no port does. Any other port, or any scheme but https,
    // fails.
    return url.scheme == "https" && (url.port.empty() || url.port == "443")
           && (ends_with(url.host, ".qq.com") || ends_with(url.host, ".wechat.com"));
}

std::string host_of(const std::string& origin)
{
    auto parts = parse_url(origin);
    // An origin that does not parse gives an empty host, which falls through to the last default
    // of push_origin and file_origin.
    return parts ? parts->host : std::string();
}

}  // namespace

std::string UrlParts::origin() const
{
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::optional<UrlParts> parse_url(const std::string& url)
{
    // The handle is released by curl_url_cleanup on every return path, including the early ones.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        // libcurl allocates the text, and it is released with curl_free once copied. A part the
        // URL lacks, such as a port it does not state, gives an error and so nullopt.
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || !value)
            return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host || host->empty())
        return std::nullopt;
    UrlParts out;
    out.scheme = lower(*scheme);
    out.host = lower(*host);
    if (auto port = part(CURLUPART_PORT))
        out.port = *port;
    if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD))
        return std::nullopt;  // nothing of ours carries credentials in a URL
    return out;
}

ServiceEndpoints::ServiceEndpoints(std::string origin) : origin_(std::move(origin))
{
    while (!origin_.empty() && origin_.back() == '/')
        origin_.pop_back();
}

std::string ServiceEndpoints::login_origin() const
{
    return live() ? "https://login.wx.qq.com" : origin_;
}

std::string ServiceEndpoints::qr_text(const std::string& uuid) const
{
    return (live() ? std::string("https://login.weixin.qq.com") : origin_) + "/l/" + uuid;
}

std::optional<std::string> ServiceEndpoints::session_origin_of(const std::string& redirect_uri) const
{
    auto url = parse_url(redirect_uri);
    if (!url)
        return std::nullopt;
    if (live()) {
        if (!live_session_host(*url))
            return std::nullopt;
        // Only the scheme and host survive: a port of 443 and any path of the redirect are
        // dropped.
        return "https://" + url->host;
    }
    auto own = parse_url(origin_);
    // The comparison includes the port, so a redirect to the same host on another port is refused.
    if (!own || own->origin() != url->origin())
        return std::nullopt;
    return origin_;
}

bool ServiceEndpoints::allowed_session_origin(const std::string& session_origin) const
{
    if (!live())
        return session_origin == origin_;
    auto url = parse_url(session_origin);
    // Matching the parsed origin exactly demands the canonical form that session_origin_of
    // produces. A kept value with a path, a trailing slash or upper case fails.
    return url && live_session_host(*url) && url->origin() == session_origin;
}

std::optional<std::string> ServiceEndpoints::kept_session_origin(const std::string& session_origin) const
{
    if (allowed_session_origin(session_origin))
        return session_origin;
    if (live())
        return std::nullopt;
    auto kept = parse_url(session_origin);
    auto own = parse_url(origin_);
    if (kept && own && kept->scheme == own->scheme && kept->host == own->host)
        return origin_;
    return std::nullopt;
}

std::string ServiceEndpoints::push_origin(const std::string& session_origin) const
{
    if (!live())
        return origin_;
    std::string host = host_of(session_origin);
    // The order matters: the numbered hosts also contain the general suffix, so they are tested
    // before it. Anything else goes to the last host.
    if (host.find("wx2.qq.com") != std::string::npos) return "https://webpush.wx2.qq.com";
    if (host.find("wx8.qq.com") != std::string::npos) return "https://webpush.wx8.qq.com";
    if (host.find("qq.com") != std::string::npos) return "https://webpush.wx.qq.com";
    if (host.find("web2.wechat.com") != std::string::npos) return "https://webpush.web2.wechat.com";
    return "https://webpush.web.wechat.com";
}

std::string ServiceEndpoints::file_origin(const std::string& session_origin) const
{
    if (!live())
        return origin_;
    std::string host = host_of(session_origin);
    if (host.find("wx2.qq.com") != std::string::npos) return "https://file.wx2.qq.com";
    if (host.find("wx8.qq.com") != std::string::npos) return "https://file.wx8.qq.com";
    if (host.find("qq.com") != std::string::npos) return "https://file.wx.qq.com";
    if (host.find("web2.wechat.com") != std::string::npos) return "https://file.web2.wechat.com";
    return "https://file.web.wechat.com";
}

}  // namespace tavrin::web
