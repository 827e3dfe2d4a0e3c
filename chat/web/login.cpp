// Login: the kept login, the fresh login's order (push, then QR), and the
// start of the session.
#include "chat/web/login.h"

#include "chat/web/login_page.h"
#include "chat/web/push_login.h"
#include "chat/web/qr_login.h"

namespace tavrin::web {

using json = nlohmann::json;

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
    std::optional<KeptLoginState> push_from;
    if (reuse_session) {
        if (auto kept = core_.keeper.load()) {
            auto origin = core_.endpoints.kept_session_origin(kept->session_origin);
            if (!origin) {
                core_.keeper.forget();
            } else {
                kept->session_origin = *origin;
                // Raises, keeping the state, when the service could not be
                // asked: a login it still accepts must survive a network
                // that is not up yet.
                if (kept->has_session()) {
                    if (try_kept_login(*kept) == KeptOutcome::Live)
                        return;
                    diagnostic("the kept login is no longer accepted: logging in afresh");
                }
                // What a push login needs stays; the session's tokens go.
                if (kept->can_push()) {
                    push_from = kept->without_session();
                    core_.keeper.keep(*push_from);
                } else {
                    core_.keeper.forget();
                }
            }
        }
    }
    fresh_login(push_from);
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

void WebLogin::fresh_login(const std::optional<KeptLoginState>& push_from)
{
    core_.http.clear_cookies();
    // Everything up to the account's contacts runs inside the prompt: on
    // the prompt's worker, so that a large account or a slow link never
    // holds the thread that paints the window.
    prompt_.present([&] {
        LoginRequests requests(core_, prompt_);
        std::optional<std::string> redirect;
        if (push_from) {
            PushOutcome push = push_login(core_, requests, prompt_, *push_from);
            if (push.refused)
                core_.keeper.forget();
            redirect = push.redirect_uri;
            if (!redirect)
                core_.http.clear_cookies();  // the QR login starts from nothing
        }
        // The same prompt turns into the QR prompt: no second click.
        if (!redirect)
            redirect = wait_for_scan(core_, requests, prompt_);
        requests.check_cancel();
        prompt_.loading();
        start_session(requests, *redirect);
    });
}

// Runs inside the prompt, once the login is confirmed: the login page's
// tokens, then the session and the contacts. A cancel ends every request
// of it at once, between contact pages and member batches too.
void WebLogin::start_session(LoginRequests& requests, const std::string& redirect)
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
    s.abandoned = [&requests] { return requests.abandoned(); };
    LoginTokens tokens = login_page(core_, requests, redirect, s);
    s.uin = tokens.wxuin;
    s.sid = tokens.wxsid;
    s.skey = tokens.skey;
    s.pass_ticket = tokens.pass_ticket;
    s.fresh_since = std::chrono::steady_clock::now();

    requests.check_cancel();
    InitAnswer init = webwxinit("login", s);
    if (init.base.ret != 0)
        throw ChatError("login", init.base.ret, init.base.message,
                        ends_session(init.base.ret) ? FailureCause::SessionEnded : FailureCause::Refused,
                        core_.ends_right_after_login(init.base.ret, s));
    finish_login(s, init, [&requests] { requests.check_cancel(); });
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
            throw ChatError(op, base.ret, "the session ended at once", FailureCause::SessionEnded,
                            core_.ends_right_after_login(base.ret, s));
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

    // Live from here: the early logout counts from now, and a cancel no
    // longer reaches its requests.
    s.abandoned = nullptr;
    if (s.fresh_since)
        s.fresh_since = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(core_.mutex);
        s.generation = ++core_.generation;
        core_.session = s;
        core_.book = std::move(book);
        core_.live = true;
        core_.ended_code = 0;
        core_.ended_right_after_login = false;
    }
    core_.renew_kept_login();
}

}  // namespace tavrin::web
