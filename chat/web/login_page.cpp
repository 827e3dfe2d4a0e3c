/*
 * Trades a confirmed login's redirect for session tokens. ask_login_page sends one request to the
 * redirect with fun=new&version=v2, adds the desktop client's headers when asked, and parses the
 * XML answer into LoginTokens. login_page tries desktop mode first. On a nonzero ret it asks again
 * with mod=desktop removed from the redirect's query. A second refusal raises a Refused ChatError
 * that carries the service's code and message.
 */
#include "chat/web/login_page.h"

namespace tavrin::web {

namespace {

// What the service's desktop client sends with its login page request. Many
// accounts may log in only in that mode; the value is never logged.
constexpr const char* kDesktopVersion = "2.0.0";
constexpr const char* kDesktopExtspam =
    "Go8FCIkFEokFCggwMDAwMDAwMRAGGvAESySibk50w5Wb3uTl2c2h64jVVrV7gNs06GFlWplHQbY/5FfiO++1yH4ykCyNPWKXmco+wfQzK5R98D3so7rJ5LmGFvBLjGceleySrc3SOf2Pc1gVehzJgODeS0lDL3/I/0S2SSE98YgKleq6Uqx6ndTy9yaL9qFxJL7eiA/R3SEfTaW1SBoSITIu+EEkXff+Pv8NHOk7N57rcGk1w0ZzRrQDkXTOXFN2iHYIzAAZPIOY45Lsh+A4slpgnDiaOvRtlQYCt97nmPLuTipOJ8Qc5pM7ZsOsAPPrCQL7nK0I7aPrFDF0q4ziUUKettzW8MrAaiVfmbD1/VkmLNVqqZVvBCtRblXb5FHmtS8FxnqCzYP4WFvz3T0TcrOqwLX1M/DQvcHaGGw0B0y4bZMs7lVScGBFxMj3vbFi2SRKbKhaitxHfYHAOAa0X7/MSS0RNAjdwoyGHeOepXOKY+h3iHeqCvgOH6LOifdHf/1aaZNwSkGotYnYScW8Yx63LnSwba7+hESrtPa/huRmB9KWvMCKbDThL/nne14hnL277EDCSocPu3rOSYjuB9gKSOdVmWsj9Dxb/iZIe+S6AiG29Esm+/eUacSba0k8wn5HhHg9d4tIcixrxveflc8vi2/wNQGVFNsGO6tB5WF0xf/plngOvQ1/ivGV/C1Qpdhzznh0ExAVJ6dwzNg7qIEBaw+BzTJTUuRcPk92Sn6QDn2Pu3mpONaEumacjW4w6ipPnPw+g2TfywJjeEcpSZaP4Q3YV5HG8D6UjWA4GSkBKculWpdCMadx0usMomsSS/74QgpYqcPkmamB4nVv1JxczYITIqItIKjD35IGKAUwAA==";

// The same URL without the query parameter mod=desktop: the web login.
std::string without_desktop_mode(const std::string& url)
{
    // A URL with no query has nothing to strip.
    const auto q = url.find('?');
    if (q == std::string::npos)
        return url;
    std::string kept;
    size_t at = q + 1;
    // The <= lets the loop reach a final empty part. For example, "a?x=1&mod=desktop&y=2" gives
    // the parts x=1, mod=desktop and y=2, and yields "a?x=1&y=2". Empty parts from "&&" or a
    // trailing '&' are dropped.
    while (at <= url.size()) {
        size_t end = url.find('&', at);
        if (end == std::string::npos)
            end = url.size();
        std::string part = url.substr(at, end - at);
        if (part != "mod=desktop" && !part.empty())
            kept += (kept.empty() ? "" : "&") + part;
        at = end + 1;
    }
    // When no part is kept the '?' goes too: "a?mod=desktop" becomes "a".
    return url.substr(0, q) + (kept.empty() ? "" : "?" + kept);
}

LoginTokens ask_login_page(SessionCore& core, LoginRequests& requests, const std::string& redirect,
                           const Session& s, bool desktop)
{
    HttpRequest request;
    // The parameters are joined with '?' or '&' depending on whether the redirect already has a
    // query.
    request.url = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "fun=new&version=v2";
    request.timeout = core.settings.request_timeout;
    if (desktop) {
        request.headers.push_back(std::string("client-version: ") + kDesktopVersion);
        request.headers.push_back(std::string("extspam: ") + kDesktopExtspam);
        request.headers.push_back("Referer: " + requests.desktop_page());
    }
    // The abort hook lets a cancel or a stop end the request at once rather than at its timeout.
    request.abort = [&requests] { return requests.abandoned(); };
    HttpResponse r;
    try {
        r = core.perform("login", std::move(request), s);
    } catch (const ChatError&) {
        // If the failure came from a cancel or a stop, check_cancel raises it as Cancelled or
        // Stopping. Otherwise the original error goes on.
        requests.check_cancel();
        throw;
    }
    return parsed("login", [&] { return parse_login_xml(r.body); });
}

}  // namespace

// Desktop mode first: most accounts may log in only so.
LoginTokens login_page(SessionCore& core, LoginRequests& requests, const std::string& redirect, const Session& s)
{
    LoginTokens desktop = ask_login_page(core, requests, redirect, s, true);
    if (desktop.ret == 0)
        return desktop;
    diagnostic("the desktop login was refused (code " + std::to_string(desktop.ret) + "): trying the web login");
    // A cancel that came during the desktop attempt ends the login before the web request is sent.
    requests.check_cancel();
    LoginTokens web = ask_login_page(core, requests, without_desktop_mode(redirect), s, false);
    if (web.ret != 0)
        throw ChatError("login", web.ret, web.message, FailureCause::Refused);
    return web;
}

}  // namespace tavrin::web
