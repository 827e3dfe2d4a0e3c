// Where each role of the service lives, and which redirect we may follow.
//
// Built for the live hosts (empty origin) or for one origin that then
// serves every role (the simulated service on loopback).
#pragma once

#include <optional>
#include <string>

namespace tavrin::web {

// The parts of a URL we decide on; parsed by libcurl, so tricks such as
// user info before the host are read the way the transfer would read them.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case
    std::string port;    // empty when the URL gives none
    std::string origin() const;  // scheme://host[:port]
};
std::optional<UrlParts> parse_url(const std::string& url);

class ServiceEndpoints {
public:
    explicit ServiceEndpoints(std::string origin);

    bool live() const { return origin_.empty(); }

    // scheme://host of the login role.
    std::string login_origin() const;
    // The text the QR code encodes for that uuid.
    std::string qr_text(const std::string& uuid) const;

    // The session origin that a confirmed login's redirect_uri names, when
    // we may go there: a live client follows only https to hosts ending in
    // .qq.com or .wechat.com; a client built for an origin only to it.
    std::optional<std::string> session_origin_of(const std::string& redirect_uri) const;
    // Whether a kept session origin still fits this client.
    bool allowed_session_origin(const std::string& session_origin) const;
    // Where to take a kept session, or nothing when it doesn't fit. A client
    // built for an origin takes a kept session of the same scheme and host
    // to that origin: a simulated service started again is on another port.
    std::optional<std::string> kept_session_origin(const std::string& session_origin) const;

    std::string push_origin(const std::string& session_origin) const;
    std::string file_origin(const std::string& session_origin) const;

private:
    std::string origin_;  // empty: live hosts
};

// The path prefix every call shares.
inline constexpr const char* kCgiPath = "/cgi-bin/mmwebwx-bin/";

}  // namespace tavrin::web
