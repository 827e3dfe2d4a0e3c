// Login: the kept login, the QR code's steps, and the start of the session.
#include "chat/web/login.h"

#include <iostream>

#include "chat/qr_code.h"

namespace tavrin::web {

using json = nlohmann::json;

namespace {

constexpr const char* kAppId = "wx782c26e4c19acffb";

// What the service's desktop client sends with its login page request. Many
// accounts may log in only in that mode; the value is never logged.
constexpr const char* kDesktopVersion = "2.0.0";
constexpr const char* kDesktopExtspam =
    "Go8FCIkFEokFCggwMDAwMDAwMRAGGvAESySibk50w5Wb3uTl2c2h64jVVrV7gNs06GFlWplHQbY/5FfiO++1yH4ykCyNPWKXmco+wfQzK5R98D3so7rJ5LmGFvBLjGceleySrc3SOf2Pc1gVehzJgODeS0lDL3/I/0S2SSE98YgKleq6Uqx6ndTy9yaL9qFxJL7eiA/R3SEfTaW1SBoSITIu+EEkXff+Pv8NHOk7N57rcGk1w0ZzRrQDkXTOXFN2iHYIzAAZPIOY45Lsh+A4slpgnDiaOvRtlQYCt97nmPLuTipOJ8Qc5pM7ZsOsAPPrCQL7nK0I7aPrFDF0q4ziUUKettzW8MrAaiVfmbD1/VkmLNVqqZVvBCtRblXb5FHmtS8FxnqCzYP4WFvz3T0TcrOqwLX1M/DQvcHaGGw0B0y4bZMs7lVScGBFxMj3vbFi2SRKbKhaitxHfYHAOAa0X7/MSS0RNAjdwoyGHeOepXOKY+h3iHeqCvgOH6LOifdHf/1aaZNwSkGotYnYScW8Yx63LnSwba7+hESrtPa/huRmB9KWvMCKbDThL/nne14hnL277EDCSocPu3rOSYjuB9gKSOdVmWsj9Dxb/iZIe+S6AiG29Esm+/eUacSba0k8wn5HhHg9d4tIcixrxveflc8vi2/wNQGVFNsGO6tB5WF0xf/plngOvQ1/ivGV/C1Qpdhzznh0ExAVJ6dwzNg7qIEBaw+BzTJTUuRcPk92Sn6QDn2Pu3mpONaEumacjW4w6ipPnPw+g2TfywJjeEcpSZaP4Q3YV5HG8D6UjWA4GSkBKculWpdCMadx0usMomsSS/74QgpYqcPkmamB4nVv1JxczYITIqItIKjD35IGKAUwAA==";

// The desktop client's page, which its login requests name as their Referer.
constexpr const char* kDesktopPageQuery = "/?&lang=zh_CN&target=t";

// The same URL without the query parameter mod=desktop: the web login.
std::string without_desktop_mode(const std::string& url)
{
    const auto q = url.find('?');
    if (q == std::string::npos)
        return url;
    std::string kept;
    size_t at = q + 1;
    while (at <= url.size()) {
        size_t end = url.find('&', at);
        if (end == std::string::npos)
            end = url.size();
        std::string part = url.substr(at, end - at);
        if (part != "mod=desktop" && !part.empty())
            kept += (kept.empty() ? "" : "&") + part;
        at = end + 1;
    }
    return url.substr(0, q) + (kept.empty() ? "" : "?" + kept);
}

}  // namespace

void WebLogin::login(bool reuse_session)
{
    std::shared_ptr<LoginAttempt> mine;
    {
        std::unique_lock lock(login_mutex_);
        if (attempt_) {
            // Someone is logging in already: share that login, never a
            // second QR code.
            auto theirs = attempt_;
            login_cv_.wait(lock, [&] { return theirs->done; });
            if (theirs->error)
                throw ChatError(*theirs->error);
            return;
        }
        if (reuse_session && core_.logged_in())
            return;
        mine = attempt_ = std::make_shared<LoginAttempt>();
    }
    std::optional<ChatError> error;
    try {
        run_login(reuse_session);
    } catch (const ChatError& e) {
        error = e;
    } catch (const std::exception& e) {
        error = ChatError("login", 0, e.what());
    }
    {
        std::lock_guard lock(login_mutex_);
        mine->done = true;
        mine->error = error;
        attempt_.reset();
    }
    login_cv_.notify_all();
    if (error)
        throw ChatError(*error);
}

// --- the login's steps -------------------------------------------------------

void WebLogin::run_login(bool reuse_session)
{
    if (core_.stopped)
        throw ChatError("login", 0, "the client is stopping", FailureCause::Stopping);
    if (reuse_session) {
        if (auto kept = load_kept_login_state(core_.state_path)) {
            auto origin = core_.endpoints.kept_session_origin(kept->session_origin);
            if (origin) {
                kept->session_origin = *origin;
                // Raises, keeping the state, when the service could not be
                // asked: a login it still accepts must survive a network
                // that is not up yet.
                if (try_kept_login(*kept) == KeptOutcome::Live)
                    return;
                diagnostic("the kept login is no longer accepted: logging in afresh");
            }
            delete_kept_login_state(core_.state_path);
        }
    }
    fresh_login();
}

// Only the service's own word (a Ret other than 0 from webwxinit, or a code
// that ends the session) refuses a kept login. A transport failure or an
// answer that cannot be read (a captive portal's page, say) says nothing
// about it: that login fails and the state stays for the next one.
WebLogin::KeptOutcome WebLogin::try_kept_login(const KeptLoginState& kept)
{
    core_.http.clear_cookies();
    core_.http.import_cookies(kept.cookies);
    Session s;
    s.origin = kept.session_origin;
    s.push = core_.endpoints.push_origin(s.origin);
    s.file = core_.endpoints.file_origin(s.origin);
    s.uin = kept.uin;
    s.sid = kept.sid;
    s.skey = kept.skey;
    s.pass_ticket = kept.pass_ticket;
    s.device_id = kept.device_id.empty() ? "e" + random_digits(15) : kept.device_id;
    InitAnswer init = webwxinit("login", s);
    if (init.base.ret != 0)
        return KeptOutcome::Refused;
    try {
        finish_login(s, init, [] {});
    } catch (const ChatError& e) {
        if (e.cause() == FailureCause::SessionEnded && !core_.stopped)
            return KeptOutcome::Refused;
        throw;
    }
    return KeptOutcome::Live;
}

void WebLogin::fresh_login()
{
    core_.http.clear_cookies();
    // Everything up to the account's contacts runs inside the prompt: on
    // the prompt's worker, so that a large account or a slow link never
    // holds the thread that paints the window.
    prompt_.present([&] {
        const std::string redirect = wait_for_scan();
        check_cancel();
        prompt_.loading();
        start_session(redirect);
    });
}

void WebLogin::check_cancel()
{
    if (core_.stopped)
        throw ChatError("login", 0, "the client is stopping", FailureCause::Stopping);
    if (prompt_.cancelled())
        throw ChatError("login", 0, "the login was cancelled", FailureCause::Cancelled);
}

std::string WebLogin::desktop_page() const
{
    const ServiceEndpoints& endpoints = core_.endpoints;
    return (endpoints.live() ? std::string("https://wx.qq.com") : endpoints.login_origin()) + kDesktopPageQuery;
}

// Runs inside the prompt: shows each code and waits for its scan.
// Returns the confirmed login's redirect_uri.
std::string WebLogin::wait_for_scan()
{
    const ServiceEndpoints& endpoints = core_.endpoints;
    Session login_role;
    login_role.origin = endpoints.login_origin();
    const std::string referer = "Referer: " + desktop_page();
    const std::string login_page =
        (endpoints.live() ? std::string("https://wx.qq.com") : endpoints.login_origin()) + kCgiPath
        + "webwxnewloginpage?mod=desktop";
    // A cancel or a stop ends a request at once, not at its timeout.
    auto abandoned = [this] { return core_.stopped || prompt_.cancelled(); };
    auto ask = [&](HttpRequest request) {
        request.headers.push_back(referer);
        request.abort = abandoned;
        try {
            return core_.perform("login", std::move(request), login_role);
        } catch (const ChatError&) {
            check_cancel();
            throw;
        }
    };
    while (true) {
        check_cancel();
        HttpRequest jslogin;
        jslogin.url = endpoints.login_origin() + "/jslogin?appid=" + kAppId + "&fun=new&lang=zh_CN&redirect_uri="
                      + url_encode(login_page) + "&_=" + std::to_string(now_ms());
        jslogin.timeout = core_.settings.request_timeout;
        HttpResponse js = ask(std::move(jslogin));
        JsLoginAnswer code = parsed("login", [&] { return parse_jslogin(js.body); });
        if (code.code != 200)
            throw ChatError("login", code.code, "the service gave no QR code", FailureCause::Refused);
        const std::string qr_text = endpoints.qr_text(code.uuid);
        prompt_.show_code(qr_text);
        draw_code(qr_text);

        bool told_scanned = false;
        int tip = 1;
        while (true) {
            check_cancel();
            HttpRequest poll_request;
            poll_request.url = endpoints.login_origin() + kCgiPath + "login?loginicon=true&uuid="
                               + url_encode(code.uuid) + "&tip=" + std::to_string(tip) + "&r="
                               + std::to_string(~now_ms()) + "&_=" + std::to_string(now_ms());
            poll_request.timeout = core_.settings.long_poll_timeout;
            HttpResponse r = ask(std::move(poll_request));
            LoginPollAnswer poll = parsed("login", [&] { return parse_login_poll(r.body); });
            tip = 0;
            if (poll.code == 408)
                continue;
            if (poll.code == 201) {
                if (!told_scanned) {
                    told_scanned = true;
                    prompt_.scanned();
                    diagnostic("the code was scanned: confirm the login on the phone");
                }
                continue;
            }
            if (poll.code == 400) {
                diagnostic("the code expired: showing a new one");
                break;
            }
            if (poll.code == 200)
                return poll.redirect_uri;
            throw ChatError("login", poll.code, "unexpected answer while waiting for the scan");
        }
    }
}

// Runs inside the prompt, once the scan is confirmed: the login page's
// tokens, then the session and the contacts.
void WebLogin::start_session(const std::string& redirect)
{
    if (redirect.empty())
        throw ChatError("login", 0, "the login was not confirmed");
    auto origin = core_.endpoints.session_origin_of(redirect);
    if (!origin)
        throw ChatError("login", 0, "the service sent the login to a host that is not allowed");

    Session s;
    s.origin = *origin;
    s.push = core_.endpoints.push_origin(s.origin);
    s.file = core_.endpoints.file_origin(s.origin);
    s.device_id = "e" + random_digits(15);
    LoginTokens tokens = login_page(redirect, s);
    s.uin = tokens.wxuin;
    s.sid = tokens.wxsid;
    s.skey = tokens.skey;
    s.pass_ticket = tokens.pass_ticket;

    check_cancel();
    InitAnswer init = webwxinit("login", s);
    if (init.base.ret != 0)
        throw ChatError("login", init.base.ret, init.base.message,
                        ends_session(init.base.ret) ? FailureCause::SessionEnded : FailureCause::Refused);
    finish_login(s, init, [this] { check_cancel(); });
}

// Desktop mode first: most accounts may log in only so. When the service
// refuses it, the same confirmed ticket is asked once more in web mode, which
// some accounts still have; no second scan.
LoginTokens WebLogin::login_page(const std::string& redirect, const Session& s)
{
    LoginTokens desktop = ask_login_page(redirect, s, true);
    if (desktop.ret == 0)
        return desktop;
    diagnostic("the desktop login was refused (code " + std::to_string(desktop.ret) + "): trying the web login");
    check_cancel();
    LoginTokens web = ask_login_page(without_desktop_mode(redirect), s, false);
    if (web.ret != 0)
        throw ChatError("login", web.ret, web.message, FailureCause::Refused);
    return web;
}

LoginTokens WebLogin::ask_login_page(const std::string& redirect, const Session& s, bool desktop)
{
    HttpRequest request;
    request.url = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "fun=new&version=v2";
    request.timeout = core_.settings.request_timeout;
    if (desktop) {
        request.headers.push_back(std::string("client-version: ") + kDesktopVersion);
        request.headers.push_back(std::string("extspam: ") + kDesktopExtspam);
        request.headers.push_back("Referer: " + desktop_page());
    }
    HttpResponse r = core_.perform("login", std::move(request), s);
    return parsed("login", [&] { return parse_login_xml(r.body); });
}

void WebLogin::draw_code(const std::string& url)
{
    try {
        std::string art = qr_as_text(qr_modules(url));
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::cerr << "tavrin: scan this code with the phone to log in (" << url << "):\n" << art << std::flush;
    } catch (const std::exception& e) {
        diagnostic(std::string("cannot draw the login code: ") + e.what());
    }
}

// --- the start of the session ------------------------------------------------

InitAnswer WebLogin::webwxinit(const char* op, const Session& s)
{
    json body = {{"BaseRequest", SessionCore::base_request(s)}};
    auto r = core_.post_json(op, s.origin + kCgiPath + "webwxinit?r=" + std::to_string(-now_ms())
                                     + "&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                             body, s);
    InitAnswer init = parsed(op, [&] { return parse_init_answer(r.body); });
    report_skipped(op, init.skipped);
    return init;
}

// Everything after the service accepted the session: the account, its
// contacts, and the state for next time. Made live only when whole.
void WebLogin::finish_login(Session s, const InitAnswer& init, const std::function<void()>& between_steps)
{
    const char* op = "login";
    if (!init.skey.empty())
        s.skey = init.skey;
    s.sync_key = init.sync_key;
    s.check_key = init.sync_key;
    ContactBook book;
    book.set_own(init.user);
    book.merge(init.contacts);

    between_steps();
    try {
        json body = {
            {"BaseRequest", SessionCore::base_request(s)}, {"Code", 3}, {"FromUserName", init.user.UserName},
            {"ToUserName", init.user.UserName}, {"ClientMsgId", now_ms()},
        };
        auto r = core_.post_json(op, s.origin + kCgiPath + "webwxstatusnotify?lang=zh_CN&pass_ticket=" + s.pass_ticket,
                                 body, s);
        BaseResponse base = parsed(op, [&] { return parse_plain_answer(r.body); });
        if (ends_session(base.ret))
            throw ChatError(op, base.ret, "the session ended at once", FailureCause::SessionEnded);
    } catch (const ChatError& e) {
        // The notice only tells the phone we are here; losing it costs
        // nothing, a session that ended does.
        if (core_.stopped || ends_session(e.code()))
            throw;
    }

    between_steps();
    book.replace_contact_list(contacts_.fetch_contact_list(op, s));
    between_steps();
    book.merge(contacts_.fetch_groups(op, s, book.group_names()));
    between_steps();

    {
        std::lock_guard lock(core_.mutex);
        s.generation = ++core_.generation;
        core_.session = s;
        core_.book = std::move(book);
        core_.live = true;
        core_.ended_code = 0;
    }
    keep_state(s, init.user.UserName);
}

void WebLogin::keep_state(const Session& s, const std::string& own)
{
    KeptLoginState state{s.origin, s.uin, s.sid, s.skey, s.pass_ticket, s.device_id, own, core_.http.export_cookies()};
    try {
        save_kept_login_state(core_.state_path, state);
    } catch (const std::exception& e) {
        diagnostic(std::string("the login could not be kept for next time: ") + e.what());
        const auto* problem = dynamic_cast<const PrivateFileError*>(&e);
        if (ClientNotices* notices = core_.notices.load())
            notices->login_not_kept(problem ? problem->problem() : FileProblem::Other);
    }
}

}  // namespace tavrin::web
