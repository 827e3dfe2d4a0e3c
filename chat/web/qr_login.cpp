/*
 * Runs the QR login loop. Each round asks jslogin for a uuid, turns it into the code text through
 * the endpoints, and shows it in the prompt and on standard error. It then polls with no deadline.
 * A confirmed poll returns the redirect; an expired one starts the next round with a fresh code.
 * Cancels and stops are raised by the checks in LoginRequests.
 */
#include "chat/web/qr_login.h"

#include <iostream>
#include <mutex>

#include "chat/qr_code.h"

namespace tavrin::web {

namespace {

constexpr const char* kAppId = "wx782c26e4c19acffb";

void draw_code(const std::string& url)
{
    try {
        std::string art = qr_as_text(qr_modules(url));
        // A function-local mutex keeps concurrent drawings from interleaving on standard error.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::cerr << "tavrin: scan this code with the phone to log in (" << url << "):\n" << art << std::flush;
    } catch (const std::exception& e) {
        diagnostic(std::string("cannot draw the login code: ") + e.what());
    }
}

}  // namespace

std::string wait_for_scan(SessionCore& core, LoginRequests& requests, LoginPrompt& prompt)
{
    const ServiceEndpoints& endpoints = core.endpoints;
    Session login_role;
    login_role.origin = endpoints.login_origin();
    // This page, url-encoded below, is the redirect_uri handed to jslogin: the new-login page in
    // desktop mode.
    const std::string login_page =
        (endpoints.live() ? std::string("https://wx.qq.com") : endpoints.login_origin()) + kCgiPath
        + "webwxnewloginpage?mod=desktop";
    while (true) {
        requests.check_cancel();
        HttpRequest jslogin;
        jslogin.url = endpoints.login_origin() + "/jslogin?appid=" + kAppId + "&fun=new&lang=zh_CN&redirect_uri="
                      + url_encode(login_page) + "&_=" + std::to_string(now_ms());
        jslogin.timeout = core.settings.request_timeout;
        HttpResponse js = requests.ask(std::move(jslogin), login_role);
        JsLoginAnswer code = parsed("login", [&] { return parse_jslogin(js.body); });
        // Any code but 200 is treated as a refusal carrying the service's code.
        if (code.code != 200)
            throw ChatError("login", code.code, "the service gave no QR code", FailureCause::Refused);
        const std::string qr_text = endpoints.qr_text(code.uuid);
        prompt.show_code(qr_text);
        draw_code(qr_text);

        // With no deadline, an unscanned code ends only by expiring.
        auto result = requests.poll(code.uuid, std::nullopt, [&] {
            prompt.scanned();
            diagnostic("the code was scanned: confirm the login on the phone");
        });
        if (result.end == LoginRequests::PollEnd::Confirmed)
            return result.redirect_uri;
        diagnostic("the code expired: showing a new one");
    }
}

}  // namespace tavrin::web
