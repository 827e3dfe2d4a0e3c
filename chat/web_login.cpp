// Login: the kept login, the QR code's steps, and the start of the session.
#include "chat/web_login.h"

#include <iostream>

#include "chat/qr_code.h"

namespace tavrin::web {

using json = nlohmann::json;

namespace {

constexpr const char* kAppId = "wx782c26e4c19acffb";

}  // namespace

// Only the first caller runs the login. While attempt_ is set, every later caller waits on
// login_cv_ for that attempt's done flag and then rethrows its error or returns.
void WebLogin::login(bool reuse_session)
{
    std::shared_ptr<LoginAttempt> mine;
    {
        std::unique_lock lock(login_mutex_);
        if (attempt_) {
            // Someone is logging in already: share that login, never a
            // second QR code.
            auto theirs = attempt_;
            // The local copy keeps the attempt alive after its owner resets attempt_, so its done
            // flag and error can still be read.
            login_cv_.wait(lock, [&] { return theirs->done; });
            if (theirs->error)
                throw ChatError(*theirs->error);
            return;
        }
        // This is checked only under the lock and only when no attempt is running, so a session
        // that a just-finished login made live is reused.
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
        // Any other exception becomes a ChatError with code 0, so waiters always receive a
        // ChatError.
        error = ChatError("login", 0, e.what());
    }
    {
        std::lock_guard lock(login_mutex_);
        mine->done = true;
        mine->error = error;
        // This is reset before notifying, so a call made after this one starts a new attempt
        // instead of waiting on a finished one.
        attempt_.reset();
    }
    login_cv_.notify_all();
    if (error)
        throw ChatError(*error);
}

// --- the login's steps -------------------------------------------------------

void WebLogin::run_login(bool reuse_session)
{
    // When the client is stopping, no request is made at all.
    if (core_.stopped)
        throw ChatError("login", 0, "the client is stopping", FailureCause::Stopping);
    if (reuse_session) {
        if (auto kept = load_kept_login_state(core_.state_path)) {
            auto origin = core_.endpoints.kept_session_origin(kept->session_origin);
            if (origin) {
                kept->session_origin = *origin;
                if (try_kept_login(*kept))
                    return;
            }
            // A kept login is deleted when the endpoints reject its origin or the service refuses
            // it, so the next login goes straight to the QR code.
            delete_kept_login_state(core_.state_path);
        }
    }
    fresh_login();
}

bool WebLogin::try_kept_login(const KeptLoginState& kept)
{
    // The kept cookies replace every current cookie, since the kept tokens are only tried together
    // with them.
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
    // A kept state with no device id gets a new one: "e" followed by 15 random digits.
    s.device_id = kept.device_id.empty() ? "e" + random_digits(15) : kept.device_id;
    InitAnswer init;
    try {
        init = webwxinit("login", s);
    } catch (const ChatError&) {
        // Any failed webwxinit only means the kept login is no longer good. While stopping,
        // though, the error is passed on so that run_login does not go on to a QR code.
        if (core_.stopped)
            throw;
        return false;
    }
    if (init.base.ret != 0)
        return false;
    finish_login(s, init);
    return true;
}

void WebLogin::fresh_login()
{
    core_.http.clear_cookies();
    std::string redirect;
    prompt_.present([&] { redirect = wait_for_scan(); });
    // The redirect is set only when wait_for_scan returns, so an empty one means the prompt ended
    // without a confirmed scan.
    if (redirect.empty())
        throw ChatError("login", 0, "the login was not confirmed");
    // The redirect's origin becomes the session's, so only a host the endpoints allow is followed.
    auto origin = core_.endpoints.session_origin_of(redirect);
    if (!origin)
        throw ChatError("login", 0, "the service sent the login to a host that is not allowed");

    Session s;
    s.origin = *origin;
    s.push = core_.endpoints.push_origin(s.origin);
    s.file = core_.endpoints.file_origin(s.origin);
    s.device_id = "e" + random_digits(15);
    // For example, a redirect ending in ?ticket=x gets &fun=new&version=v2, and one with no query
    // gets ?fun=new&version=v2.
    std::string url = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "fun=new&version=v2";
    HttpResponse r = core_.get("login", url, s, core_.settings.request_timeout);
    LoginTokens tokens = parsed("login", [&] { return parse_login_xml(r.body); });
    if (tokens.ret != 0)
        throw ChatError("login", tokens.ret, tokens.message, FailureCause::Refused);
    s.uin = tokens.wxuin;
    s.sid = tokens.wxsid;
    s.skey = tokens.skey;
    s.pass_ticket = tokens.pass_ticket;

    InitAnswer init = webwxinit("login", s);
    // ends_session decides between SessionEnded and Refused for the rejected init.
    if (init.base.ret != 0)
        throw ChatError("login", init.base.ret, init.base.message,
                        ends_session(init.base.ret) ? FailureCause::SessionEnded : FailureCause::Refused);
    finish_login(s, init);
}

// Runs inside the prompt: shows each code and waits for its scan.
// Returns the confirmed login's redirect_uri.
std::string WebLogin::wait_for_scan()
{
    // This runs before each request and after a failed poll, so stopping or cancelling is reported
    // instead of the network error it caused.
    auto check_cancel = [&] {
        if (core_.stopped)
            throw ChatError("login", 0, "the client is stopping", FailureCause::Stopping);
        if (prompt_.cancelled())
            throw ChatError("login", 0, "the login was cancelled", FailureCause::Cancelled);
    };
    const ServiceEndpoints& endpoints = core_.endpoints;
    Session referer;
    // With live endpoints, the referer and the login page use the fixed wx.qq.com origin;
    // otherwise they use the endpoints' login origin.
    referer.origin = endpoints.live() ? std::string("https://wx.qq.com") : endpoints.login_origin();
    const std::string login_page =
        (endpoints.live() ? std::string("https://wx.qq.com") : endpoints.login_origin()) + kCgiPath
        + "webwxnewloginpage";
    // Each pass fetches a new code from jslogin. A pass is repeated only when the code expires
    // (poll code 400).
    while (true) {
        check_cancel();
        HttpResponse js = core_.get("login",
                                    endpoints.login_origin() + "/jslogin?appid=" + kAppId
                                        + "&fun=new&lang=zh_CN&redirect_uri=" + url_encode(login_page)
                                        + "&_=" + std::to_string(now_ms()),
                                    referer, core_.settings.request_timeout);
        JsLoginAnswer code = parsed("login", [&] { return parse_jslogin(js.body); });
        if (code.code != 200)
            throw ChatError("login", code.code, "the service gave no QR code", FailureCause::Refused);
        const std::string qr_text = endpoints.qr_text(code.uuid);
        prompt_.show_code(qr_text);
        draw_code(qr_text);

        bool told_scanned = false;
        // tip is 1 on the first poll of each code and 0 on every later poll.
        int tip = 1;
        while (true) {
            check_cancel();
            HttpRequest request;
            request.url = endpoints.login_origin() + kCgiPath + "login?loginicon=true&uuid="
                          + url_encode(code.uuid) + "&tip=" + std::to_string(tip) + "&r="
                          + std::to_string(~now_ms()) + "&_=" + std::to_string(now_ms());
            request.timeout = core_.settings.long_poll_timeout;
            // This lets the long poll end early once the client stops or the prompt is cancelled.
            request.abort = [this] { return core_.stopped || prompt_.cancelled(); };
            HttpResponse r;
            try {
                r = core_.perform("login", std::move(request), referer);
            } catch (const ChatError&) {
                // An abort is turned into Stopping or Cancelled here; any other failure is
                // rethrown as it came.
                check_cancel();
                throw;
            }
            LoginPollAnswer poll = parsed("login", [&] { return parse_login_poll(r.body); });
            tip = 0;
            // A 408 polls again with the same code.
            if (poll.code == 408)
                continue;
            if (poll.code == 201) {
                // The prompt hears of the scan once per code, however many 201 answers follow.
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
            // Any other poll code ends the login with that code.
            throw ChatError("login", poll.code, "unexpected answer while waiting for the scan");
        }
    }
}

void WebLogin::draw_code(const std::string& url)
{
    try {
        std::string art = qr_as_text(qr_modules(url));
        // The static mutex keeps codes drawn by concurrent logins from interleaving on stderr.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::cerr << "tavrin: scan this code with the phone to log in (" << url << "):\n" << art << std::flush;
    } catch (const std::exception& e) {
        // A code that cannot be drawn only costs the terminal copy; the prompt already has the
        // code's text.
        diagnostic(std::string("cannot draw the login code: ") + e.what());
    }
}

// --- the start of the session ------------------------------------------------

InitAnswer WebLogin::webwxinit(const char* op, const Session& s)
{
    json body = {{"BaseRequest", SessionCore::base_request(s)}};
    // The r parameter is the negated time in milliseconds.
    auto r = core_.post_json(op, s.origin + kCgiPath + "webwxinit?r=" + std::to_string(-now_ms())
                                     + "&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                             body, s);
    InitAnswer init = parsed(op, [&] { return parse_init_answer(r.body); });
    report_skipped(op, init.skipped);
    return init;
}

// Everything after the service accepted the session: the account, its
// contacts, and the state for next time. Made live only when whole.
void WebLogin::finish_login(Session s, const InitAnswer& init)
{
    const char* op = "login";
    // The init's skey replaces the login's skey only when it is not empty.
    if (!init.skey.empty())
        s.skey = init.skey;
    // Both keys start from the init's sync key.
    s.sync_key = init.sync_key;
    s.check_key = init.sync_key;
    ContactBook book;
    book.set_own(init.user);
    book.merge(init.contacts);

    try {
        json body = {
            {"BaseRequest", SessionCore::base_request(s)}, {"Code", 3}, {"FromUserName", init.user.UserName},
            {"ToUserName", init.user.UserName}, {"ClientMsgId", now_ms()},
        };
        auto r = core_.post_json(op, s.origin + kCgiPath + "webwxstatusnotify?lang=zh_CN&pass_ticket=" + s.pass_ticket,
                                 body, s);
        BaseResponse base = parsed(op, [&] { return parse_plain_answer(r.body); });
        // A ret that ends the session is raised so that the catch below sees its code and rethrows
        // it.
        if (ends_session(base.ret))
            throw ChatError(op, base.ret, "the session ended at once", FailureCause::SessionEnded);
    } catch (const ChatError& e) {
        // The notice only tells the phone we are here; losing it costs
        // nothing, a session that ended does.
        if (core_.stopped || ends_session(e.code()))
            throw;
    }

    // The group names come from the book after the contact list has replaced its entries.
    book.replace_contact_list(contacts_.fetch_contact_list(op, s));
    book.merge(contacts_.fetch_groups(op, s, book.group_names()));

    {
        // The session, book and live flag change together under core_.mutex, and each login gets
        // the next generation number, stored in the session before it goes live.
        std::lock_guard lock(core_.mutex);
        s.generation = ++core_.generation;
        core_.session = s;
        core_.book = std::move(book);
        core_.live = true;
        core_.ended_code = 0;
    }
    // The state is kept only after the session is live, and outside the lock.
    keep_state(s, init.user.UserName);
}

void WebLogin::keep_state(const Session& s, const std::string& own)
{
    // The cookies are exported now, so the kept state holds those set during this login.
    KeptLoginState state{s.origin, s.uin, s.sid, s.skey, s.pass_ticket, s.device_id, own, core_.http.export_cookies()};
    try {
        save_kept_login_state(core_.state_path, state);
    } catch (const std::exception& e) {
        // Failing to keep the state is only reported; the live session stays as it is.
        diagnostic(std::string("the login could not be kept for next time: ") + e.what());
    }
}

}  // namespace tavrin::web
