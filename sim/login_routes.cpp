// Login, as the service answers it: jslogin hands out a QR code's uuid, the
// long poll walks it along the scenario's script (scanned, confirmed, expired),
// the QR text's page marks it scanned, and the login page trades the confirmed
// ticket for the session's tokens and cookies (or refuses the login). A push
// login's uuid (push_login_routes.cpp) is polled here too. A login is made in
// desktop mode or in web mode, and the scenario says which modes the account
// may use. Then the start of the session: webwxinit (the account,
// recent chats, the first SyncKey) and webwxstatusnotify.
#include "sim/service_state.h"

#include <algorithm>

namespace tavrin::sim {

namespace {

// jslogin answers code 400 and no uuid to any other appid.
constexpr const char* kAppId = "wx782c26e4c19acffb";

// What the desktop client sends with its login page request, besides mod=desktop.
constexpr const char* kDesktopVersion = "2.0.0";
// Compared byte for byte with the extspam header; any other value makes the login page treat the
// request as web mode.
constexpr const char* kDesktopExtspam =
    "Go8FCIkFEokFCggwMDAwMDAwMRAGGvAESySibk50w5Wb3uTl2c2h64jVVrV7gNs06GFlWplHQbY/5FfiO++1yH4ykCyNPWKXmco+wfQzK5R98D3so7rJ5LmGFvBLjGceleySrc3SOf2Pc1gVehzJgODeS0lDL3/I/0S2SSE98YgKleq6Uqx6ndTy9yaL9qFxJL7eiA/R3SEfTaW1SBoSITIu+EEkXff+Pv8NHOk7N57rcGk1w0ZzRrQDkXTOXFN2iHYIzAAZPIOY45Lsh+A4slpgnDiaOvRtlQYCt97nmPLuTipOJ8Qc5pM7ZsOsAPPrCQL7nK0I7aPrFDF0q4ziUUKettzW8MrAaiVfmbD1/VkmLNVqqZVvBCtRblXb5FHmtS8FxnqCzYP4WFvz3T0TcrOqwLX1M/DQvcHaGGw0B0y4bZMs7lVScGBFxMj3vbFi2SRKbKhaitxHfYHAOAa0X7/MSS0RNAjdwoyGHeOepXOKY+h3iHeqCvgOH6LOifdHf/1aaZNwSkGotYnYScW8Yx63LnSwba7+hESrtPa/huRmB9KWvMCKbDThL/nne14hnL277EDCSocPu3rOSYjuB9gKSOdVmWsj9Dxb/iZIe+S6AiG29Esm+/eUacSba0k8wn5HhHg9d4tIcixrxveflc8vi2/wNQGVFNsGO6tB5WF0xf/plngOvQ1/ivGV/C1Qpdhzznh0ExAVJ6dwzNg7qIEBaw+BzTJTUuRcPk92Sn6QDn2Pu3mpONaEumacjW4w6ipPnPw+g2TfywJjeEcpSZaP4Q3YV5HG8D6UjWA4GSkBKculWpdCMadx0usMomsSS/74QgpYqcPkmamB4nVv1JxczYITIqItIKjD35IGKAUwAA==";

// The service's answer to an account that may not use the mode it tried.
constexpr int kModeRefused = 1203;
// Paired with kModeRefused when the scenario lists modes, the tried one is not among them, and no
// refuse_ret is set.
constexpr const char* kModeRefusedMessage =
    "为了你的帐号安全，此微信号不能登录网页微信。你可以使用Windows微信或Mac微信在电脑端登录。";

// Whether a URL's query holds the parameter mod=desktop.
bool names_desktop(const std::string& url) {
    // Only the exact parameter counts: "a=1&mod=desktop" matches, "mod=desktop2" and
    // "xmod=desktop" do not.
    auto q = url.find('?');
    if (q == std::string::npos) return false;
    std::string query = url.substr(q + 1);
    size_t at = 0;
    // at may equal the size, so an empty last parameter is still checked; after the last one at
    // passes the size and the loop ends.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        if (query.compare(at, end - at, "mod=desktop") == 0) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

void State::install_login_routes() {
    const std::string bin = kBin;
    route(false, "/jslogin", "jslogin", &State::on_jslogin);
    route(false, bin + "login", "login", &State::on_login_poll);
    route(false, bin + "webwxnewloginpage", "webwxnewloginpage", &State::on_newloginpage);
    route(true, bin + "webwxinit", "webwxinit", &State::on_init);
    route(true, bin + "webwxstatusnotify", "webwxstatusnotify", &State::on_statusnotify);
    // The uuid the regex captures may hold '=', which each uuid this service makes ends with.
    svr->Get("/l/([A-Za-z0-9_=-]+)", [this](const httplib::Request& q, httplib::Response& r) { on_qr_page(q, r); });
}

// ---- the QR code ------------------------------------------------------------

void State::confirm(Qr& qr) {
    // Confirming also marks the code scanned; the ticket is added to handed_tickets so secrets_l
    // lists it.
    qr.scanned = qr.confirmed = true;
    qr.ticket = alnum(random_bytes(28)) + "@qrticket_0";
    handed_tickets.push_back(qr.ticket);
}

// Advances a code along its script; the clock runs from its first poll.
int State::qr_code(Qr& qr, Clock::time_point now) {
    // Confirmed and expired are final: once set, later calls return 200 or 400 without looking at
    // the clock.
    if (qr.confirmed) return 200;
    if (qr.expired) return 400;
    if (qr.push) {
        // Nothing to scan: the phone confirms, or the request expires.
        const auto& l = sc.login;
        // Before the first poll no time has passed, so a push code stays at 408.
        int64_t el = qr.polled ? ms_between(qr.first_poll, now) : 0;
        // Confirmation counts only if it is due before expiry: with confirm at 5000 ms and expiry
        // at 3000 ms, the code never confirms and expires at 3000.
        if (qr.polled && l.confirm_after_ms && el >= *l.confirm_after_ms &&
            (!l.qr_expire_ms || *l.confirm_after_ms < *l.qr_expire_ms)) {
            confirm(qr);
            return 200;
        }
        if (qr.polled && l.qr_expire_ms && el >= *l.qr_expire_ms) {
            qr.expired = true;
            return 400;
        }
        return 408;
    }
    if (qr.polled) {
        int64_t el = ms_between(qr.first_poll, now);
        const auto& l = sc.login;
        // Example: scan at 1000 ms, confirm at 3000 ms, expiry at 10000 ms gives 408 until 1000,
        // 201 until 3000, then 200.
        std::optional<int64_t> scan_at = l.scan_after_ms ? l.scan_after_ms : l.confirm_after_ms;
        auto before_expiry = [&](int64_t t) { return !l.qr_expire_ms || t < *l.qr_expire_ms; };
        if (l.confirm_after_ms && el >= *l.confirm_after_ms && before_expiry(*l.confirm_after_ms)) {
            confirm(qr);
            return 200;
        }
        if (l.qr_expire_ms && el >= *l.qr_expire_ms) {
            qr.expired = true;
            return 400;
        }
        // A scan, once marked here or by the QR page, is never undone, so 201 holds until
        // confirmation or expiry.
        if (scan_at && el >= *scan_at) qr.scanned = true;
    }
    return qr.scanned ? 201 : 408;
}

// The pointer it returns must be looked up again after the lock has been released.
Qr* State::find_qr(const std::string& uuid) {
    for (auto& qr : qrs)
        if (qr.uuid == uuid) return &qr;
    return nullptr;
}

void State::on_jslogin(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    if (param_or_empty(q, "appid") != kAppId || param_or_empty(q, "fun") != "new") {
        reject(q.path, "appid or fun is not the web session's");
        r.set_content("window.QRLogin.code = 400; window.QRLogin.error = \"bad request\";", kScript);
        return;
    }
    Qr qr;
    // A fresh random uuid per request; the code's clock does not start until its first poll.
    qr.uuid = alnum(random_bytes(10)) + "==";
    // The mode follows the redirect_uri's mod=desktop and is carried into the redirect after
    // confirmation.
    qr.desktop = names_desktop(param_or_empty(q, "redirect_uri"));
    login_requests.push_back(
        {{"endpoint", "jslogin"}, {"mode", qr.desktop ? "desktop" : "web"}, {"referer", q.get_header_value("Referer")}});
    qrs.push_back(qr);
    r.set_content("window.QRLogin.code = 200; window.QRLogin.uuid = \"" + qr.uuid + "\";", kScript);
}

void State::on_login_poll(const httplib::Request& q, httplib::Response& r) {
    // A unique_lock, because hold releases the lock while it waits.
    std::unique_lock lk(mu);
    const std::string uuid = param_or_empty(q, "uuid");
    // An unknown uuid is refused before anything is recorded.
    if (!find_qr(uuid)) {
        reject(q.path, "unknown uuid");
        r.set_content("window.code=400;", kScript);
        return;
    }
    login_requests.push_back({{"endpoint", "login"}, {"referer", q.get_header_value("Referer")}});
    auto now = Clock::now();
    {
        Qr& qr = *find_qr(uuid);
        if (!qr.polled) {
            qr.polled = true;
            qr.first_poll = now;
            // A confirmation asked for while no code could take it goes to the first code polled
            // afterwards.
            if (confirm_next) {
                confirm_next = false;
                confirm(qr);
            }
        }
    }
    int code = 408;
    // qrs may grow while the lock is released, so the code is found again on each wake.
    hold(lk, now + std::chrono::milliseconds(sc.login.hold_ms), [&](Clock::time_point t) {
        Qr& qr = *find_qr(uuid);
        code = qr_code(qr, t);
        return code == 200 || code == 400 || (code == 201 && qr.last_told != 201);
    });
    Qr& qr = *find_qr(uuid);
    // Remembering what was told lets a 201 be reported once at once, while later polls hang until
    // something changes.
    qr.last_told = code;
    if (code == 200) {
        // The redirect keeps mod=desktop for a desktop login and carries the confirmed ticket and
        // the URL-encoded uuid.
        std::string uri = session_origin() + kBin + "webwxnewloginpage?" + (qr.desktop ? "mod=desktop&" : "") +
                          "ticket=" + qr.ticket +
                          "&uuid=" + url_encode(qr.uuid) + "&lang=zh_CN&scan=" + std::to_string(unix_seconds());
        r.set_content("window.code=200;\nwindow.redirect_uri=\"" + uri + "\";", kScript);
    } else if (code == 201) {
        r.set_content("window.code=201;window.userAvatar = 'data:img/jpg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2w==';",
                      kScript);
    } else {
        r.set_content("window.code=" + std::to_string(code) + ";", kScript);
    }
}

void State::on_qr_page(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    std::string uuid = q.matches.size() > 1 ? std::string(q.matches[1]) : "";
    Qr* qr = find_qr(uuid);
    if (!qr) {
        reject(q.path, "unknown uuid");
        r.status = 404;
        return;
    }
    // An expired code is not marked scanned; the notify wakes a waiting poll so it can tell 201 at
    // once.
    if (!qr->expired) qr->scanned = true;
    cv.notify_all();
    r.set_content(qr->expired ? "expired" : "scanned", "text/plain; charset=UTF-8");
}

// ---- the login page ---------------------------------------------------------

std::optional<std::pair<int, std::string>> State::refusal(const std::string& mode) const {
    // An allowed mode wins; otherwise refuse_ret refuses every login even with no modes listed;
    // modes without refuse_ret give kModeRefused; neither lets every login through.
    const LoginScript& l = sc.login;
    if (l.modes && std::find(l.modes->begin(), l.modes->end(), mode) != l.modes->end()) return std::nullopt;
    if (l.refuse_ret) return std::make_pair(*l.refuse_ret, l.refuse_message);
    if (l.modes) return std::make_pair(kModeRefused, std::string(kModeRefusedMessage));
    return std::nullopt;
}

std::string State::login_xml(int ret, const std::string& message, const std::string& rest) {
    // The message is escaped, while rest goes in as given and carries the session's XML fields.
    return "<error><ret>" + std::to_string(ret) + "</ret><message>" + html_escape(message, false) +
           "</message>" + rest + "</error>";
}

void State::on_newloginpage(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    const std::string ticket = param_or_empty(q, "ticket");
    Qr* qr = find_qr(param_or_empty(q, "uuid"));
    // A ticket must match a confirmed code and must not have been used, so a successful login
    // cannot be replayed.
    if (!qr || !qr->confirmed || ticket.empty() || qr->ticket != ticket || qr->ticket_used) {
        reject(q.path, "ticket and uuid name no confirmed login");
        r.set_content(login_xml(kBadRequest, "invalid ticket"), "text/plain; charset=UTF-8");
        return;
    }
    if (param_or_empty(q, "fun") != "new" || param_or_empty(q, "version") != "v2") {
        reject(q.path, "fun=new&version=v2 missing");
        r.set_content(login_xml(kBadRequest, "bad request"), "text/plain; charset=UTF-8");
        return;
    }
    // Desktop mode takes the page's parameter and both of the desktop
    // client's headers as it sends them; anything less is web mode.
    const bool desktop = param_or_empty(q, "mod") == "desktop" &&
                         q.get_header_value("client-version") == kDesktopVersion &&
                         q.get_header_value("extspam") == kDesktopExtspam;
    const std::string mode = desktop ? "desktop" : "web";
    const auto refused = refusal(mode);
    // ret is 0 for a login that is let through.
    login_requests.push_back({{"endpoint", "webwxnewloginpage"},
                              {"mode", mode},
                              {"ret", refused ? refused->first : 0},
                              {"referer", q.get_header_value("Referer")}});
    if (refused) {
        // The ticket stays good: the client may try the other mode with it.
        reject(q.path, "login refused in " + mode + " mode with ret " + std::to_string(refused->first));
        r.set_content(login_xml(refused->first, refused->second), "text/plain; charset=UTF-8");
        return;
    }
    // The ticket is spent only here, after the refusal check, so only a login that is let through
    // uses it up.
    qr->ticket_used = true;
    Session* s = session_for_qr_login();
    // fresh tells webwxinit how the login was made; webwxinit records it once and clears it.
    s->fresh = qr->push ? "push" : "qr";
    s->mode = mode;
    set_session_cookies(r, *s, false);
    // Only pass_ticket is URL-encoded in the XML; skey, wxsid and the uin go in as they are.
    r.set_content(login_xml(0, "",
                            "<skey>" + s->skey + "</skey><wxsid>" + s->sid + "</wxsid><wxuin>" +
                                std::to_string(uin) + "</wxuin><pass_ticket>" + url_encode(s->pass_ticket) +
                                "</pass_ticket><isgrayscale>1</isgrayscale>"),
                  "text/plain; charset=UTF-8");
}

// ---- the start of the session -----------------------------------------------

void State::on_init(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    // Time is advanced before the session is checked, even for a request that will be refused.
    tick(Clock::now());
    auto post = session_post(q, r);
    if (!post) return;
    Session* session = post->session;
    // The first init after a login records how it was made; later inits on the same session record
    // it as kept.
    if (!session->fresh.empty())
        record({{"event", "login"}, {"how", session->fresh}, {"mode", session->mode}});
    else
        record({{"event", "login"}, {"how", "kept"}});
    session->fresh.clear();
    json list = json::array();
    int persons = 0;
    std::string chat_set;
    for (const auto& c : contacts) {
        const std::string name = c["UserName"];
        // A person here is a name starting with '@' that is no group and whose VerifyFlag has bit
        // 8 clear.
        bool person = name.rfind('@', 0) == 0 && !is_group(name) && (c["VerifyFlag"].get<int>() & 8) == 0;
        // Recent chats are every group, filehelper and the first three persons in contact order:
        // with persons A, B, C and D, only D is left out.
        if (is_group(name) || name == "filehelper" || (person && persons++ < 3)) {
            list.push_back(listed(c));
            // ChatSet names the listed chats, comma-joined in the same order.
            chat_set += (chat_set.empty() ? "" : ",") + name;
        }
    }
    answer(r, {{"Count", list.size()},
               {"ContactList", list},
               {"SyncKey", sync_key(delivered_upto)},
               {"User", own_record},
               {"ChatSet", chat_set},
               {"SKey", session->skey},
               {"ClientVersion", 637927472},
               {"SystemTime", unix_seconds()},
               {"GrayScale", 1},
               {"InviteStartCount", 40},
               {"MPSubscribeMsgCount", 0},
               {"MPSubscribeMsgList", json::array()},
               {"ClickReportInterval", 600000}});
}

void State::on_statusnotify(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    auto post = session_post(q, r);
    if (!post) return;
    const json& body = post->body;
    // Code must be 3, both names must be the account's own, and ClientMsgId must be present as
    // text.
    if (as_int(body, "Code") != 3) return refuse(q, r, kBadRequest, "Code is not 3");
    if (body.value("FromUserName", "") != own || body.value("ToUserName", "") != own)
        return refuse(q, r, kBadRequest, "FromUserName and ToUserName must be the account's own");
    if (!as_text(body, "ClientMsgId")) return refuse(q, r, kBadRequest, "ClientMsgId missing");
    // Each accepted notify takes the next message id, answered as text.
    answer(r, {{"MsgID", std::to_string(next_msg_id++)}});
}

}  // namespace tavrin::sim
