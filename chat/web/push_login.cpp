/*
 * Tries a login confirmed on the phone from a kept state. It imports the kept cookies, asks
 * webwxpushloginurl for a uuid, and polls that uuid until push_login_patience runs out. Every
 * failure except a stop or a cancel is told on standard error and ends in an empty PushOutcome.
 * refused is set only when the service declined to ask the phone.
 */
#include "chat/web/push_login.h"

namespace tavrin::web {

PushOutcome push_login(SessionCore& core, LoginRequests& requests, LoginPrompt& prompt, const KeptLoginState& kept)
{
    // The request below goes out with the kept cookies, which are put into the jar before it.
    core.http.import_cookies(kept.cookies);
    Session role;
    role.origin = kept.session_origin;
    PushOutcome out;
    PushLoginAnswer answer;
    try {
        HttpRequest request;
        // We log in in desktop mode, and say so.
        request.url = kept.session_origin + kCgiPath + "webwxpushloginurl?uin=" + url_encode(kept.uin) + "&mod=desktop";
        request.timeout = core.settings.request_timeout;
        HttpResponse r = requests.ask(std::move(request), role);
        answer = parsed("login", [&] { return parse_push_login_answer(r.body); });
    } catch (const ChatError& e) {
        // check_cancel raises a cancel or a stop. Any other failure returns an empty outcome,
        // which leads to the QR login.
        requests.check_cancel();
        if (core.stopped)
            throw;
        diagnostic(std::string("the phone could not be asked to confirm the login: ") + e.what());
        return out;
    }
    if (!answer.offered()) {
        // The service's word: that login of the phone no longer serves.
        diagnostic("the service refused to ask the phone (ret " + answer.ret + "): showing a QR code");
        out.refused = true;
        return out;
    }
    prompt.confirm_on_phone();
    diagnostic("asked the phone to confirm the login");
    const auto deadline = LoginRequests::Clock::now() + core.settings.push_login_patience;
    LoginRequests::PollResult result;
    try {
        // No scanned callback is passed, since there is no code to scan.
        result = requests.poll(answer.uuid, deadline, {});
    } catch (const ChatError& e) {
        requests.check_cancel();
        if (core.stopped)
            throw;
        diagnostic(std::string("waiting for the phone failed: ") + e.what());
        return out;
    }
    switch (result.end) {
    // Only Confirmed sets a redirect. The other ends leave out empty with refused false.
    case LoginRequests::PollEnd::Confirmed: out.redirect_uri = result.redirect_uri; break;
    case LoginRequests::PollEnd::Expired: diagnostic("the request on the phone expired: showing a QR code"); break;
    case LoginRequests::PollEnd::OutOfTime:
        diagnostic("nobody confirmed on the phone in time: showing a QR code");
        break;
    }
    return out;
}

}  // namespace tavrin::web
