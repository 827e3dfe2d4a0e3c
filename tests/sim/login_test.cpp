/*
 * Tests of the simulated service's login over HTTP: jslogin hands out a uuid, polling it answers
 * 408, then 201, then 200 with a redirect (or 400 once expired), the login page trades that
 * redirect's one-use ticket for sid, skey, pass_ticket and cookies, and webwxinit makes the
 * session live, which the transcript records as a "login" event. Each test first calls start with
 * a scenario whose "login" section scripts timings, refusals, allowed modes and kept tokens, then
 * drives the endpoints through cli and svc and checks what events, saw and login_requests
 * recorded. ModeTest varies mod=desktop, client-version and extspam on the login page request to
 * show which mode the service grants.
 */
#include "tests/sim/sim_fixture.h"

#include <thread>

using namespace simtest;
using namespace std::chrono_literals;

namespace {

// Assigning replaces the base scenario's whole login section, so base login keys not given here
// are dropped, unlike the key-by-key merge in ModesTable.
json scripted_login(json login) {
    json sc = base_scenario();
    sc["login"] = std::move(login);
    return sc;
}

// The desktop client's extra header, as the protocol page gives it.
const std::string kExtspam =
    "Go8FCIkFEokFCggwMDAwMDAwMRAGGvAESySibk50w5Wb3uTl2c2h64jVVrV7gNs06GFlWplHQbY/5FfiO++1yH4ykCyNPWKXmco+wfQzK5R98D3so7rJ5LmGFvBLjGceleySrc3SOf2Pc1gVehzJgODeS0lDL3/I/0S2SSE98YgKleq6Uqx6ndTy9yaL9qFxJL7eiA/R3SEfTaW1SBoSITIu+EEkXff+Pv8NHOk7N57rcGk1w0ZzRrQDkXTOXFN2iHYIzAAZPIOY45Lsh+A4slpgnDiaOvRtlQYCt97nmPLuTipOJ8Qc5pM7ZsOsAPPrCQL7nK0I7aPrFDF0q4ziUUKettzW8MrAaiVfmbD1/VkmLNVqqZVvBCtRblXb5FHmtS8FxnqCzYP4WFvz3T0TcrOqwLX1M/DQvcHaGGw0B0y4bZMs7lVScGBFxMj3vbFi2SRKbKhaitxHfYHAOAa0X7/MSS0RNAjdwoyGHeOepXOKY+h3iHeqCvgOH6LOifdHf/1aaZNwSkGotYnYScW8Yx63LnSwba7+hESrtPa/huRmB9KWvMCKbDThL/nne14hnL277EDCSocPu3rOSYjuB9gKSOdVmWsj9Dxb/iZIe+S6AiG29Esm+/eUacSba0k8wn5HhHg9d4tIcixrxveflc8vi2/wNQGVFNsGO6tB5WF0xf/plngOvQ1/ivGV/C1Qpdhzznh0ExAVJ6dwzNg7qIEBaw+BzTJTUuRcPk92Sn6QDn2Pu3mpONaEumacjW4w6ipPnPw+g2TfywJjeEcpSZaP4Q3YV5HG8D6UjWA4GSkBKculWpdCMadx0usMomsSS/74QgpYqcPkmamB4nVv1JxczYITIqItIKjD35IGKAUwAA==";
// Expected refusal message in the mode table whenever a scenario's modes exclude the mode asked
// for and no refuse entry supplies its own message.
const std::string kWebRefusal =
    "为了你的帐号安全，此微信号不能登录网页微信。你可以使用Windows微信或Mac微信在电脑端登录。";

// How a login page request presents itself.
struct PageRequest {
    bool mod_desktop = false;  // the redirect_uri's mod=desktop is kept
    bool version = false;      // client-version: 2.0.0
    std::string extspam;       // empty: no extspam header
};

// Only kDesktop carries all three marks; ModesTable shows that dropping any one of them, or
// sending a different extspam, is answered as web.
const PageRequest kDesktop{true, true, kExtspam};
const PageRequest kWeb{false, false, ""};

// Only the first occurrence is removed, and only with its trailing ampersand:
// ".../webwxnewloginpage?mod=desktop&ticket=T&uuid=U" becomes
// ".../webwxnewloginpage?ticket=T&uuid=U".
std::string without_mod(std::string path) {
    const std::string mod = "mod=desktop&";
    auto at = path.find(mod);
    if (at != std::string::npos) path.erase(at, mod.size());
    return path;
}

}  // namespace

// Login modes: what jslogin asked for decides the redirect; the login page's
// request decides the mode.
class ModeTest : public SimTest {
protected:
    // A code asked for on the desktop page, confirmed; the redirect's path.
    std::string confirmed_desktop_redirect() {
        // Each call takes a new uuid and so a new ticket; ModesTable relies on this, since an
        // accepted login page uses its ticket up.
        std::smatch m;
        // The redirect_uri is URL-encoded and carries mod=desktop, which the service copies into
        // the redirect it answers once the code is confirmed.
        std::string body = get_body("/jslogin?appid=wx782c26e4c19acffb&fun=new&lang=zh_CN&redirect_uri=" +
                                    enc("http://x/cgi-bin/mmwebwx-bin/webwxnewloginpage?mod=desktop") + "&_=1");
        EXPECT_TRUE(std::regex_search(body, m, std::regex("uuid = \"([^\"]+)\"")));
        std::string answer = poll(m[1], 1);
        EXPECT_EQ(code_of(answer), 200) << answer;
        return redirect_path(answer);
    }

    // Headers are added only when the PageRequest asks for them, so kWeb sends neither
    // client-version nor extspam.
    httplib::Result page(const std::string& redirect, const PageRequest& how) {
        httplib::Headers h;
        if (how.version) h.emplace("client-version", "2.0.0");
        if (!how.extspam.empty()) h.emplace("extspam", how.extspam);
        std::string path = how.mod_desktop ? redirect : without_mod(redirect);
        return cli->Get((path + "&fun=new&version=v2").c_str(), h);
    }
};

// A code from new_uuid, confirmed the same way, gets no mod=desktop, so the mark comes only from
// what jslogin was given.
TEST_F(ModeTest, TheDesktopPageInJsloginPutsModDesktopInTheRedirect) {
    start();
    std::string redirect = confirmed_desktop_redirect();
    EXPECT_EQ(redirect.rfind(kBin + "webwxnewloginpage?mod=desktop&ticket=", 0), 0u) << redirect;
    std::string web = redirect_path(poll(new_uuid(), 1));
    EXPECT_EQ(web.find("mod=desktop"), std::string::npos) << web;
}

// One row of the mode table; desktop_ret and web_ret are the ret values expected in the login
// page's XML.
struct ModeCase {
    const char* name;
    json login;          // added to the scenario's login
    int desktop_ret;     // the answer to a desktop login
    int web_ret;         // the answer to a web login, and to anything short of desktop
    std::string message; // the message of a refusal
};

class ModesTable : public ModeTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModesTable, EachModeIsAnsweredAsTheScenarioAllows) {
    const ModeCase& c = GetParam();
    json sc = base_scenario();
    // Keys are merged one at a time into the base login, so its other settings stay; an empty
    // object leaves the base untouched.
    for (auto it = c.login.begin(); it != c.login.end(); ++it) sc["login"][it.key()] = it.value();
    start(sc);
    std::string other = kExtspam;
    // Changes only the last character, so this extspam differs from kExtspam by one character and
    // still must not earn desktop mode.
    other.back() = other.back() == 'A' ? 'B' : 'A';
    const struct {
        const char* name;
        PageRequest how;
        bool desktop;
    } requests[] = {
        {"desktop", kDesktop, true},
        {"web", kWeb, false},
        {"no client-version", {true, false, kExtspam}, false},
        {"no extspam", {true, true, ""}, false},
        {"another extspam", {true, true, other}, false},
        {"headers without mod=desktop", {false, true, kExtspam}, false},
    };
    // Counts accepted logins so each accepted request must add exactly one "login" event and each
    // refused one none.
    int logins = 0;
    for (const auto& r : requests) {
        SCOPED_TRACE(r.name);
        auto res = page(confirmed_desktop_redirect(), r.how);
        ASSERT_TRUE(res);
        const int want = r.desktop ? c.desktop_ret : c.web_ret;
        EXPECT_EQ(xml_tag(res->body, "ret"), std::to_string(want)) << res->body;
        // A refusal must carry the case's message and set no cookies; there is no session to
        // build, so the loop moves on.
        if (want != 0) {
            EXPECT_EQ(xml_tag(res->body, "message"), c.message);
            EXPECT_EQ(cookie_header(res), "");
            continue;
        }
        // The session is built by hand from the login page's XML and cookies, because the mode
        // under test comes from this request's headers and not from login().
        Live l;
        l.sid = xml_tag(res->body, "wxsid");
        l.skey = xml_tag(res->body, "skey");
        l.pass_ticket = xml_tag(res->body, "pass_ticket");
        l.uin = std::stoll(xml_tag(res->body, "wxuin"));
        l.cookie = cookie_header(res);
        ASSERT_EQ(ret_of(post(l, "webwxinit?r=-1&lang=zh_CN", {})), 0);
        auto ev = events("login");
        ASSERT_EQ(ev.size(), static_cast<size_t>(++logins));
        EXPECT_EQ(ev.back()["how"], "qr");
        EXPECT_EQ(ev.back()["mode"], r.desktop ? "desktop" : "web");
    }
}

// The lambda makes each case's name its test suffix. For example "refuse_and_desktop" accepts
// desktop with 0 but answers web with the refuse entry's 1300 and "禁止登录"; "unsaid" has no modes
// key and accepts both.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ModesTable,
    ::testing::Values(
        ModeCase{"desktop_only", {{"modes", {"desktop"}}}, 0, 1203, kWebRefusal},
        ModeCase{"web_only", {{"modes", {"web"}}}, 1203, 0, kWebRefusal},
        ModeCase{"both", {{"modes", {"desktop", "web"}}}, 0, 0, ""},
        ModeCase{"none", {{"modes", json::array()}}, 1203, 1203, kWebRefusal},
        ModeCase{"unsaid", json::object(), 0, 0, ""},
        ModeCase{"refuse_alone", {{"refuse", {{"ret", 1203}, {"message", "当前登录环境异常"}}}}, 1203, 1203,
                 "当前登录环境异常"},
        ModeCase{"refuse_and_desktop",
                 {{"modes", {"desktop"}}, {"refuse", {{"ret", 1300}, {"message", "禁止登录"}}}}, 0, 1300,
                 "禁止登录"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two desktop refusals leave the ticket good, the web request then succeeds with it, and a fourth
// request finds it used up.
TEST_F(ModeTest, ARefusedModeLeavesTheTicketGoodAndAnAcceptedLoginUsesItUp) {
    json sc = base_scenario();
    sc["login"]["modes"] = {"web"};
    start(sc);
    std::string redirect = confirmed_desktop_redirect();
    auto refused = page(redirect, kDesktop);
    ASSERT_TRUE(refused);
    EXPECT_EQ(xml_tag(refused->body, "ret"), "1203");
    auto again = page(redirect, kDesktop);
    ASSERT_TRUE(again);
    EXPECT_EQ(xml_tag(again->body, "ret"), "1203") << "refused for the mode, not for the ticket";

    auto web = page(redirect, kWeb);
    ASSERT_TRUE(web);
    EXPECT_EQ(xml_tag(web->body, "ret"), "0") << web->body;
    auto used = page(redirect, kWeb);
    ASSERT_TRUE(used);
    EXPECT_EQ(xml_tag(used->body, "message"), "invalid ticket") << "an accepted login uses the ticket up";

    std::vector<std::string> seen;
    for (const json& r : svc->login_requests())
        if (r["endpoint"] == "webwxnewloginpage")
            seen.push_back(r["mode"].get<std::string>() + " " + std::to_string(r["ret"].get<int>()));
    // Only three entries are expected, so the fourth request, refused for its used ticket, must
    // not be recorded under this endpoint.
    EXPECT_EQ(seen, (std::vector<std::string>{"desktop 1203", "desktop 1203", "web 0"}));
}

// The port is parsed from the text after the last ':' of the origin, so the restarted service can
// be checked to answer at the same origin.
TEST_F(ModeTest, TheServiceRestartsOnItsPortKeepingItsSessions) {
    start();
    Live l = login();
    ASSERT_EQ(ret_of(l.init), 0);
    const std::string origin = svc->origin();
    const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
    svc->stop();
    // While stopped, get_body yields "<transport error>" instead of a body.
    EXPECT_EQ(get_body("/jslogin?appid=wx782c26e4c19acffb&fun=new"), "<transport error>");
    svc->start(port);
    EXPECT_EQ(svc->origin(), origin);
    EXPECT_EQ(ret_of(post(l, "webwxinit?r=-2&lang=zh_CN", {})), 0) << "the session outlived the pause";
    // Two login events, the first login and the re-init after the restart, show the transcript
    // also survives stop and start.
    EXPECT_EQ(events("login").size(), 2u);
}

TEST_F(SimTest, LoginWalksThroughNotScannedScannedConfirmedAndSetsTheSessionCookies) {
    // Scanned after 300 ms and confirmed after 700 ms, with polls held up to 200 ms, so several
    // polls see 408 and 201 before 200.
    start(scripted_login({{"scan_after_ms", 300}, {"confirm_after_ms", 700}, {"hold_ms", 200}}));
    std::string uuid = new_uuid();
    ASSERT_FALSE(uuid.empty());

    std::vector<int> codes;
    std::string answer;
    // Polls stop at the first 200 or after 30 tries; only the first poll passes true.
    for (int i = 0; i < 30 && code_of(answer) != 200; ++i) {
        answer = poll(uuid, i == 0);
        codes.push_back(code_of(answer));
    }
    ASSERT_EQ(codes.back(), 200) << answer;
    EXPECT_EQ(codes.front(), 408);
    auto first201 = std::find(codes.begin(), codes.end(), 201);
    ASSERT_NE(first201, codes.end()) << "a scanned code answers 201 before it is confirmed";
    for (auto it = codes.begin(); it != first201; ++it) EXPECT_EQ(*it, 408);
    // Every code between the first 201 and the final 200 must also be 201, so a scanned code never
    // goes back to 408.
    for (auto it = first201; it + 1 != codes.end(); ++it) EXPECT_EQ(*it, 201);

    std::string path = redirect_path(answer);
    EXPECT_NE(path.find(kBin + "webwxnewloginpage?ticket="), std::string::npos);
    EXPECT_NE(path.find("&uuid="), std::string::npos);
    EXPECT_EQ(events("login").size(), 0u) << "no session is live before webwxinit";

    auto res = cli->Get((path + "&fun=new&version=v2").c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(xml_tag(res->body, "ret"), "0");
    std::string cookies = cookie_header(res);
    for (const char* name : {"wxuin=", "wxsid=", "webwx_data_ticket=", "webwx_auth_ticket="})
        EXPECT_NE(cookies.find(name), std::string::npos) << name;
    std::string pt = xml_tag(res->body, "pass_ticket");
    EXPECT_NE(pt.find('%'), std::string::npos) << "pass_ticket comes URL-encoded";
    EXPECT_EQ(pt.find('+'), std::string::npos);
    // "wxsid=" has 6 characters, so for a sid "abc" the cookie text compared is "wxsid=abc", tying
    // the cookie to the sid in the XML.
    EXPECT_EQ("wxsid=" + xml_tag(res->body, "wxsid"), cookies.substr(cookies.find("wxsid="), 6 + xml_tag(res->body, "wxsid").size()));

    // The ticket is good for one login page only.
    auto again = cli->Get((path + "&fun=new&version=v2").c_str());
    ASSERT_TRUE(again);
    EXPECT_NE(xml_tag(again->body, "ret"), "0");
    EXPECT_TRUE(saw("rejected", kBin + "webwxnewloginpage"));
}

TEST_F(SimTest, WebwxinitWithTheFreshTokensGoesLiveAsQrLogin) {
    start();
    Live l = login();
    ASSERT_EQ(ret_of(l.init), 0) << l.init.dump();
    EXPECT_EQ(l.init["User"]["UserName"], own_name());
    EXPECT_EQ(l.init["User"]["NickName"], "本人");
    EXPECT_EQ(l.init["User"]["Uin"], l.uin);
    EXPECT_EQ(l.init["SKey"], l.skey);
    // The init answer must carry a SyncKey of four entries.
    EXPECT_EQ(l.init["SyncKey"]["Count"], 4);
    bool has_group = false;
    for (const auto& c : l.init["ContactList"]) has_group |= c["UserName"] == group_g();
    EXPECT_TRUE(has_group) << "groups are among the recent chats";
    auto logins = events("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["how"], "qr");
    EXPECT_TRUE(logins[0]["t_ms"].is_number_integer());

    json note = post(l, "webwxstatusnotify?lang=zh_CN",
                     {{"Code", 3}, {"FromUserName", own_name()}, {"ToUserName", own_name()}, {"ClientMsgId", 1}});
    EXPECT_EQ(ret_of(note), 0) << note.dump();
    // A status notify claiming to come from anyone but the logged-in user must be refused.
    json wrong = post(l, "webwxstatusnotify?lang=zh_CN",
                      {{"Code", 3}, {"FromUserName", friend_a()}, {"ToUserName", own_name()}, {"ClientMsgId", 1}});
    EXPECT_NE(ret_of(wrong), 0);
}

TEST_F(SimTest, AnUnconfirmedCodeExpiresWith400AndANewCodeCanBeTaken) {
    // The code expires after 150 ms; nothing scans it, so polls go from 408 to 400.
    start(scripted_login({{"qr_expire_ms", 150}, {"hold_ms", 100}}));
    std::string uuid = new_uuid();
    std::vector<int> codes;
    for (int i = 0; i < 20 && (codes.empty() || codes.back() != 400); ++i) codes.push_back(code_of(poll(uuid, i == 0)));
    ASSERT_EQ(codes.back(), 400);
    EXPECT_EQ(codes.front(), 408);
    EXPECT_EQ(code_of(poll(uuid)), 400) << "an expired code stays expired";
    svc->confirm_scan();
    EXPECT_EQ(code_of(poll(uuid)), 400) << "confirming does not revive an expired code";

    std::string fresh = new_uuid();
    EXPECT_NE(fresh, uuid);
    // A confirmation made while no live code waits carries over to the next code, whose first poll
    // answers 200.
    EXPECT_EQ(code_of(poll(fresh, 1)), 200) << "the confirmation waits for the next code";
}

TEST_F(SimTest, WithoutAScriptOnlyTheControlEndpointConfirms) {
    start(scripted_login({{"hold_ms", 4000}}));
    std::string uuid = new_uuid();
    EXPECT_EQ(code_of(poll(uuid, 1)), 408) << "nothing happens on its own";
    // Confirms through the control endpoint 100 ms later, while the main thread's poll is held for
    // up to 4000 ms.
    std::thread phone([&] {
        std::this_thread::sleep_for(100ms);
        httplib::Client c(svc->origin());
        auto res = c.Post("/sim/confirm", "", "application/json");
        EXPECT_TRUE(res && res->status == 200);
    });
    auto t0 = std::chrono::steady_clock::now();
    std::string answer = poll(uuid);
    // Joined before checking, so the thread's expectation is reported within this test.
    phone.join();
    EXPECT_EQ(code_of(answer), 200) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms) << "the held poll is released by the confirmation";
}

TEST_F(SimTest, OpeningTheQrTextMarksTheCodeScanned) {
    start(scripted_login({{"hold_ms", 100}}));
    std::string uuid = new_uuid();
    EXPECT_EQ(code_of(poll(uuid, 1)), 408);
    // Fetching /l/ with the uuid is what marks the code scanned; the next poll answers 201.
    auto res = cli->Get(("/l/" + uuid).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(code_of(poll(uuid)), 201);
}

TEST_F(SimTest, ARefusedLoginAnswersRetAndMessageAndSetsNoCookies) {
    // Scan and confirm at 0 ms, so the first poll already answers 200 and the refusal shows only
    // on the login page.
    start(scripted_login({{"scan_after_ms", 0},
                          {"confirm_after_ms", 0},
                          {"hold_ms", 100},
                          {"refuse", {{"ret", 1203}, {"message", "当前登录环境异常"}}}}));
    std::string answer = poll(new_uuid(), 1);
    auto res = cli->Get((redirect_path(answer) + "&fun=new&version=v2").c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(xml_tag(res->body, "ret"), "1203");
    EXPECT_EQ(xml_tag(res->body, "message"), "当前登录环境异常");
    EXPECT_EQ(xml_tag(res->body, "wxsid"), "");
    EXPECT_EQ(cookie_header(res), "");
    EXPECT_TRUE(saw("rejected", kBin + "webwxnewloginpage"));
}

TEST_F(SimTest, LoginEndpointsRefuseWhatTheServiceWouldNot) {
    start();
    // Three forged inputs: an unknown appid, a malformed uuid and a forged ticket; each must be
    // logged as rejected under its own path, the poll under kBin + "login".
    EXPECT_NE(get_body("/jslogin?appid=wx0000&fun=new").find("code = 400"), std::string::npos);
    EXPECT_EQ(code_of(poll("notAUuid==")), 400);
    auto res = cli->Get((kBin + "webwxnewloginpage?ticket=forged&uuid=x&fun=new&version=v2").c_str());
    ASSERT_TRUE(res);
    EXPECT_NE(xml_tag(res->body, "ret"), "0");
    EXPECT_EQ(cookie_header(res), "");
    EXPECT_TRUE(saw("rejected", "/jslogin"));
    EXPECT_TRUE(saw("rejected", kBin + "login"));
    EXPECT_TRUE(saw("rejected", kBin + "webwxnewloginpage"));
}

// A later run of the service with the same scenario, and a client that kept its tokens.
class KeptState : public SimTest, public ::testing::WithParamInterface<bool> {};

// TearDown and a second start give a new run with the same scenario, while kept still holds the
// first run's tokens.
TEST_P(KeptState, ALaterRunAcceptsTheKeptTokensOnlyWhenHonoured) {
    const bool honour = GetParam();
    json sc = base_scenario();
    sc["login"]["honour_kept_state"] = honour;
    start(sc);
    Live kept = login();
    ASSERT_EQ(ret_of(kept.init), 0);
    // The same process accepts the tokens again: a second client reusing the login.
    EXPECT_EQ(ret_of(post(kept, "webwxinit?r=-2", {})), 0);
    EXPECT_EQ(events("login").back()["how"], "kept");

    TearDown();
    start(sc);
    json init = post(kept, "webwxinit?r=-3", {});
    if (honour) {
        EXPECT_EQ(ret_of(init), 0) << init.dump();
        // The new run's transcript starts empty, so the kept login is its only event.
        ASSERT_EQ(events("login").size(), 1u);
        EXPECT_EQ(events("login")[0]["how"], "kept");
        EXPECT_EQ(init["User"]["UserName"], own_name());
    } else {
        EXPECT_NE(ret_of(init), 0);
        EXPECT_TRUE(events("login").empty());
        EXPECT_TRUE(saw("rejected", kBin + "webwxinit"));
        // A fresh QR login still works and gives other tokens.
        Live fresh = login();
        EXPECT_EQ(ret_of(fresh.init), 0);
        // The fresh login must not hand back the kept sid.
        EXPECT_NE(fresh.sid, kept.sid);
    }
}

// Names the two runs "honoured" and "not_honoured" instead of the parameter's index.
INSTANTIATE_TEST_SUITE_P(Honour, KeptState, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "honoured" : "not_honoured"; });

TEST_F(SimTest, ANewQrLoginReplacesTheEarlierSessionWhenTokensAreNotKept) {
    start();
    Live first = login();
    Live second = login();
    ASSERT_EQ(ret_of(second.init), 0);
    EXPECT_NE(first.sid, second.sid);
    // After the second login the first session's init answers 1101, and its synccheck, even with
    // the second session's SyncKey, gives selector "1101/0".
    EXPECT_EQ(ret_of(post(first, "webwxinit?r=-1", {})), 1101) << "logged in elsewhere";
    EXPECT_EQ(selector_of(synccheck(first, second.init["SyncKey"])), "1101/0");
}
