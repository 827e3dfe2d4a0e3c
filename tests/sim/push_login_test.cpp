// The push login as the simulated service answers it, and tickets renewed on
// a later answer of the session.
#include "tests/sim/sim_fixture.h"

namespace simtest {
namespace {

// Each row drives one run of AnswersAsTheScenarioSays. The ret is compared as a string, and only
// "0" leads the test on to polling the uuid and logging in again.
struct PushCase {
    const char* name;
    json push;                 // login.push; null: not offered
    bool with_cookies;         // the cookies of the earlier login
    std::string ret;           // the answer's ret
    std::string event_answer;  // the push event's answer
};

// Google Test prints a parameter through this overload, so failure messages show the row's name
// rather than the struct's bytes.
void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

class PushLogin : public SimTest, public ::testing::WithParamInterface<PushCase> {
protected:
    // Sends the push-login request with exactly the given Cookie header. A failed transport
    // becomes {"transport":"error"}, and parse runs with exceptions off, so a body that is not
    // JSON does not throw here.
    json ask(const Live& l, const std::string& cookie) {
        httplib::Headers h = {{"Cookie", cookie}};
        auto res = cli->Get((kBin + "webwxpushloginurl?uin=" + std::to_string(l.uin) + "&mod=desktop").c_str(), h);
        if (!res) return {{"transport", "error"}};
        return json::parse(res->body, nullptr, false);
    }
};

TEST_P(PushLogin, AnswersAsTheScenarioSays) {
    const PushCase& c = GetParam();
    json sc = base_scenario();
    // Only rows with a push value set login.push. The not_offered row leaves the base scenario's
    // login as it is and expects ret "1".
    if (!c.push.is_null()) sc["login"]["push"] = c.push;
    start(sc);
    Live first = login();
    // Without the first login's cookies only a wxuin cookie is sent. Even with push "confirm",
    // that row expects ret "3", the event answer "refused" and a rejected event for the push path.
    json answer = ask(first, c.with_cookies ? first.cookie : "wxuin=" + std::to_string(first.uin));
    EXPECT_EQ(answer["ret"], c.ret) << answer.dump();
    ASSERT_EQ(events("push").size(), 1u);
    EXPECT_EQ(events("push")[0]["answer"], c.event_answer);
    EXPECT_EQ(saw("rejected", kBin + "webwxpushloginurl"), !c.with_cookies);
    // A refusal must carry no uuid, and nothing after it applies.
    if (c.ret != "0") {
        EXPECT_FALSE(answer.contains("uuid"));
        return;
    }
    // The phone confirms (at once here): the uuid's poll walks as a code's,
    // and the login it leads to is a push login in desktop mode.
    const std::string uuid = answer["uuid"];
    std::string polled = poll(uuid, 1);
    ASSERT_EQ(code_of(polled), 200) << polled;
    EXPECT_NE(redirect_of(polled).find("mod=desktop"), std::string::npos);
    // Following the redirect with fun=new&version=v2 answers XML with the new sid, skey and
    // pass_ticket, plus the new session's cookies. The uin stays the first login's.
    auto res = cli->Get((redirect_path(polled) + "&fun=new&version=v2").c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(xml_tag(res->body, "ret"), "0") << res->body;
    Live second;
    second.uin = first.uin;
    second.sid = xml_tag(res->body, "wxsid");
    second.skey = xml_tag(res->body, "skey");
    second.pass_ticket = xml_tag(res->body, "pass_ticket");
    second.cookie = cookie_header(res);
    EXPECT_EQ(ret_of(post(second, "webwxinit?r=-1&lang=zh_CN", {})), 0);
    auto logins = events("login");
    // The earlier login() made the first login event, so the push login must be the second.
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1]["how"], "push");
}

// The refused row and the cookie-less row both expect "3" with the event answer "refused". The
// lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Phones, PushLogin,
    ::testing::Values(PushCase{"confirmed", "confirm", true, "0", "offered"},
                      PushCase{"refused_by_the_phone", "refuse", true, "3", "refused"},
                      PushCase{"not_offered", nullptr, true, "1", "not offered"},
                      PushCase{"without_the_cookies_of_a_login", "confirm", false, "3", "refused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, APushRequestNobodyConfirmsWaitsThenExpires) {
    json sc = base_scenario();
    // Nobody confirms, so the first poll answers 408. Once qr_expire_ms has passed, the uuid
    // answers 400.
    sc["login"] = {{"push", "confirm"}, {"qr_expire_ms", 400}, {"hold_ms", 150}};
    start(sc);
    svc->confirm_scan();  // the QR login of the first run
    Live first = login();
    httplib::Headers h = {{"Cookie", first.cookie}};
    auto res = cli->Get((kBin + "webwxpushloginurl?uin=" + std::to_string(first.uin)).c_str(), h);
    ASSERT_TRUE(res);
    const std::string uuid = json::parse(res->body)["uuid"];
    EXPECT_EQ(code_of(poll(uuid, 1)), 408);
    std::string last;
    // Polling stops at the first 400 or after ten polls, so a uuid that never expires fails the
    // test rather than hanging it.
    for (int i = 0; i < 10 && code_of(last) != 400; ++i) last = poll(uuid);
    EXPECT_EQ(code_of(last), 400);
}

TEST_F(SimTest, RenewedTicketsAreSetOnTheNextAnswerAndTheOldOnesRefused) {
    start();
    Live l = login();
    // The request is built by hand rather than through sync(), so that the answer's Set-Cookie
    // values can be read.
    svc->renew_tickets("webwxsync");
    httplib::Headers h = {{"Cookie", l.cookie}};
    json body = {{"BaseRequest", base(l)}, {"SyncKey", l.init["SyncKey"]}, {"rr", -1}};
    auto res = cli->Post((kBin + "webwxsync?sid=" + enc(l.sid) + "&skey=" + enc(l.skey) + "&lang=zh_CN&pass_ticket=" +
                          l.pass_ticket).c_str(),
                         h, body.dump(), "application/json;charset=UTF-8");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["BaseResponse"]["Ret"], 0);
    const std::string renewed = cookie_header(res);
    EXPECT_NE(renewed.find("webwx_data_ticket="), std::string::npos) << renewed;
    EXPECT_NE(renewed.find("webwx_auth_ticket="), std::string::npos) << renewed;
    EXPECT_EQ(events("renewed").size(), 1u);

    // The old tickets no longer serve; the session's others with the new ones do.
    EXPECT_EQ(ret_of(sync(l, l.init["SyncKey"])), 1102);
    Live after = l;
    // Only the cookie changes. It keeps wxuin and wxsid and takes the renewed tickets, while the
    // body and query still use l's sid, skey and pass_ticket.
    after.cookie = "wxuin=" + std::to_string(l.uin) + "; wxsid=" + l.sid + "; " + renewed;
    EXPECT_EQ(ret_of(sync(after, l.init["SyncKey"])), 0);
    EXPECT_EQ(events("renewed").size(), 1u) << "renewed once, as asked";
}

}  // namespace
}  // namespace simtest
