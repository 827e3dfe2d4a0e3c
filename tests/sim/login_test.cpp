#include "tests/sim/sim_fixture.h"

#include <thread>

using namespace simtest;
using namespace std::chrono_literals;

namespace {

json scripted_login(json login) {
    json sc = base_scenario();
    sc["login"] = std::move(login);
    return sc;
}

}  // namespace

TEST_F(SimTest, LoginWalksThroughNotScannedScannedConfirmedAndSetsTheSessionCookies) {
    start(scripted_login({{"scan_after_ms", 300}, {"confirm_after_ms", 700}, {"hold_ms", 200}}));
    std::string uuid = new_uuid();
    ASSERT_FALSE(uuid.empty());

    std::vector<int> codes;
    std::string answer;
    for (int i = 0; i < 30 && code_of(answer) != 200; ++i) {
        answer = poll(uuid, i == 0);
        codes.push_back(code_of(answer));
    }
    ASSERT_EQ(codes.back(), 200) << answer;
    EXPECT_EQ(codes.front(), 408);
    auto first201 = std::find(codes.begin(), codes.end(), 201);
    ASSERT_NE(first201, codes.end()) << "a scanned code answers 201 before it is confirmed";
    for (auto it = codes.begin(); it != first201; ++it) EXPECT_EQ(*it, 408);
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
    json wrong = post(l, "webwxstatusnotify?lang=zh_CN",
                      {{"Code", 3}, {"FromUserName", friend_a()}, {"ToUserName", own_name()}, {"ClientMsgId", 1}});
    EXPECT_NE(ret_of(wrong), 0);
}

TEST_F(SimTest, AnUnconfirmedCodeExpiresWith400AndANewCodeCanBeTaken) {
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
    EXPECT_EQ(code_of(poll(fresh, 1)), 200) << "the confirmation waits for the next code";
}

TEST_F(SimTest, WithoutAScriptOnlyTheControlEndpointConfirms) {
    start(scripted_login({{"hold_ms", 2000}}));
    std::string uuid = new_uuid();
    EXPECT_EQ(code_of(poll(uuid, 1)), 408) << "nothing happens on its own";
    std::thread phone([&] {
        std::this_thread::sleep_for(100ms);
        httplib::Client c(svc->origin());
        auto res = c.Post("/sim/confirm", "", "application/json");
        EXPECT_TRUE(res && res->status == 200);
    });
    auto t0 = std::chrono::steady_clock::now();
    std::string answer = poll(uuid);
    phone.join();
    EXPECT_EQ(code_of(answer), 200) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "the held poll is released by the confirmation";
}

TEST_F(SimTest, OpeningTheQrTextMarksTheCodeScanned) {
    start(scripted_login({{"hold_ms", 100}}));
    std::string uuid = new_uuid();
    EXPECT_EQ(code_of(poll(uuid, 1)), 408);
    auto res = cli->Get(("/l/" + uuid).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(code_of(poll(uuid)), 201);
}

TEST_F(SimTest, ARefusedLoginAnswersRetAndMessageAndSetsNoCookies) {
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
        EXPECT_NE(fresh.sid, kept.sid);
    }
}

INSTANTIATE_TEST_SUITE_P(Honour, KeptState, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "honoured" : "not_honoured"; });

TEST_F(SimTest, ANewQrLoginReplacesTheEarlierSessionWhenTokensAreNotKept) {
    start();
    Live first = login();
    Live second = login();
    ASSERT_EQ(ret_of(second.init), 0);
    EXPECT_NE(first.sid, second.sid);
    EXPECT_EQ(ret_of(post(first, "webwxinit?r=-1", {})), 1101) << "logged in elsewhere";
    EXPECT_EQ(selector_of(synccheck(first, second.init["SyncKey"])), "1101/0");
}
