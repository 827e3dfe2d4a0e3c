// What the service does to a client that sends too fast, refuses one
// recipient, or logs in again and finds every user renamed.
#include "tests/sim/sim_fixture.h"

#include <thread>

using namespace simtest;
using namespace std::chrono_literals;

namespace {

json verify_request(const Live& l, const std::string& user) {
    return {{"Opcode", 2},
            {"VerifyUserListSize", 1},
            {"VerifyUserList", json::array({{{"Value", user}, {"VerifyUserTicket", ""}}})},
            {"VerifyContent", ""},
            {"SceneListCount", 1},
            {"SceneList", json::array({33})},
            {"skey", l.skey}};
}

}  // namespace

class SendLimits : public SimTest {
protected:
    json verify(const Live& l, const std::string& user) {
        return post(l, "webwxverifyuser?r=1&lang=zh_CN", verify_request(l, user));
    }
    std::vector<std::string> echoed(const Live& l) {
        std::vector<std::string> out;
        const json answer = sync(l, l.init["SyncKey"]);
        for (const auto& m : answer["AddMsgList"]) out.push_back(m["ToUserName"]);
        return out;
    }
};

TEST_F(SendLimits, AnEmptyBucketRefusesEverySendWith1205UntilItRefills) {
    json sc = base_scenario();
    // A refill far longer than the machine takes between two requests.
    sc["limits"] = {{"send_burst", 2}, {"send_refill_ms", 1500}};
    start(sc);
    Live l = login();

    EXPECT_EQ(ret_of(send_text(l, friend_a(), "一")), 0);
    EXPECT_EQ(ret_of(verify(l, friend_b())), 0);  // friend operations draw on the same bucket
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "二")), 1205);
    EXPECT_EQ(ret_of(verify(l, member_m())), 1205);

    // Nothing of a refused send is carried out; each refusal says why.
    EXPECT_EQ(events("text").size(), 1u);
    EXPECT_EQ(events("verify").size(), 1u);
    std::vector<json> rejected = events("rejected");
    ASSERT_EQ(rejected.size(), 2u);
    for (const json& e : rejected) EXPECT_EQ(e["reason"], "rate limit");
    EXPECT_EQ(echoed(l), std::vector<std::string>{friend_a()});

    // One send comes back, and only one.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ret_of(send_text(l, friend_a(), "三")) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "四")), 1205);
    EXPECT_EQ(events("text").size(), 2u);
}

// The other shape: once the budget is spent, the first send over it starts
// a block in which nothing goes through, refusals or not; then a new budget.
TEST_F(SendLimits, ASpentBudgetBlocksEverySendForBlockMsThenRenews) {
    json sc = base_scenario();
    // A block far longer than the machine takes between two requests.
    sc["limits"] = {{"send_burst", 2}, {"block_ms", 3000}};
    start(sc);
    Live l = login();

    EXPECT_EQ(ret_of(send_text(l, friend_a(), "一")), 0);
    EXPECT_EQ(ret_of(verify(l, friend_b())), 0);
    const auto blocked = std::chrono::steady_clock::now();
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "二")), 1205);  // the block starts here
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(ret_of(verify(l, member_m())), 1205);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "三")), 1205) << "a refusal in the block does not lengthen it";
    std::this_thread::sleep_until(blocked + 3020ms);
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "四")), 0);
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "五")), 0);
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "六")), 1205);

    std::vector<std::string> sent;
    for (const json& e : events("text")) sent.push_back(e["content"]);
    EXPECT_EQ(sent, (std::vector<std::string>{"一", "四", "五"}));
    EXPECT_EQ(events("rejected").size(), 4u);
}

TEST_F(SendLimits, WithoutLimitsEverySendGoesThrough) {
    start();
    Live l = login();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(ret_of(send_text(l, friend_a(), "第" + std::to_string(i))), 0);
    EXPECT_TRUE(events("rejected").empty());
}

TEST_F(SendLimits, AFaultForOneRecipientAnswersItsRetAndLeavesTheOthersAlone) {
    json sc = base_scenario();
    sc["faults"] = {{"requests", json::array({{{"path", "webwxsendmsg"}, {"to", friend_b()}, {"answer", "ret"},
                                               {"ret", 1204}, {"count", 2}}})}};
    start(sc);
    Live l = login();

    EXPECT_EQ(ret_of(send_text(l, friend_a(), "给张三")), 0);
    EXPECT_EQ(ret_of(send_text(l, friend_b(), "给李四")), 1204);
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "再给张三")), 0);  // not counted: another recipient
    EXPECT_EQ(ret_of(send_text(l, friend_b(), "又给李四")), 1204);
    EXPECT_EQ(ret_of(send_text(l, friend_b(), "终于")), 0);

    std::vector<std::string> to;
    for (const json& e : events("text")) to.push_back(e["to"]);
    EXPECT_EQ(to, (std::vector<std::string>{friend_a(), friend_a(), friend_b()}));
    EXPECT_EQ(echoed(l), to);
}

class Renaming : public SimTest {
protected:
    void SetUp() override {
        json sc = base_scenario();
        sc["login"]["rename_each_login"] = true;
        sc["faults"] = {{"requests", json::array({{{"path", "webwxsendmsg"}, {"to", friend_b()}, {"answer", "ret"},
                                                   {"ret", 1204}}})}};
        start(sc);
    }

    // The session's name of the contact with that NickName.
    static std::string named(const json& list, const std::string& nick) {
        for (const auto& c : list)
            if (c["NickName"] == nick) return c["UserName"];
        return "";
    }

    json contacts(const Live& l) {
        httplib::Headers h = {{"Cookie", l.cookie}};
        auto res = cli->Get((kBin + "webwxgetcontact?lang=zh_CN&pass_ticket=" + l.pass_ticket + "&r=1&seq=0&skey=" +
                             enc(l.skey))
                                .c_str(),
                            h);
        return res ? json::parse(res->body)["MemberList"] : json::array();
    }
};

TEST_F(Renaming, TheFirstLoginKeepsTheScenariosNames) {
    Live l = login();
    EXPECT_EQ(l.init["User"]["UserName"], own_name());
    EXPECT_EQ(named(contacts(l), "张三"), friend_a());
}

TEST_F(Renaming, ALaterLoginRenamesEveryoneAtTheEdges) {
    login();
    Live l = login();

    const std::string own = l.init["User"]["UserName"];
    const json list = contacts(l);
    const std::string a = named(list, "张三"), group = named(list, "群一");
    // Shaped as the live service shapes them.
    EXPECT_TRUE(std::regex_match(own, std::regex("@[0-9a-f]{32}"))) << own;
    EXPECT_TRUE(std::regex_match(a, std::regex("@[0-9a-f]{32}"))) << a;
    EXPECT_TRUE(std::regex_match(group, std::regex("@@[0-9a-f]{64}"))) << group;
    EXPECT_NE(a, named(list, "李四<span class=\"emoji emoji1f525\"></span>"));
    EXPECT_EQ(named(list, "文件传输助手"), "filehelper");  // built-in accounts keep theirs
    EXPECT_EQ(named(l.init["ContactList"], "群一"), group);

    // Sends go to the session's names; the transcript names those, with the scenario's beside them.
    json msg = {{"Type", 1}, {"Content", "你好"}, {"FromUserName", own}, {"ToUserName", a},
                {"LocalID", "1"}, {"ClientMsgId", "1"}};
    EXPECT_EQ(ret_of(post(l, "webwxsendmsg?lang=zh_CN", {{"Msg", msg}, {"Scene", 0}})), 0);
    std::vector<json> texts = events("text");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]["to"], a);
    EXPECT_EQ(texts[0]["known_as"], friend_a());

    // A name of the earlier login is nobody's now.
    msg["ToUserName"] = friend_a();
    EXPECT_EQ(ret_of(post(l, "webwxsendmsg?lang=zh_CN", {{"Msg", msg}, {"Scene", 0}})), 1);

    // Faults still address users by the scenario's names.
    msg["ToUserName"] = named(list, "李四<span class=\"emoji emoji1f525\"></span>");
    EXPECT_EQ(ret_of(post(l, "webwxsendmsg?lang=zh_CN", {{"Msg", msg}, {"Scene", 0}})), 1204);

    // Members of a group, and the messages of the stream, come out renamed too.
    json batch = post(l, "webwxbatchgetcontact?type=ex&r=1&lang=zh_CN",
                      {{"Count", 1}, {"List", json::array({{{"UserName", group}, {"EncryChatRoomId", ""}}})}});
    ASSERT_EQ(batch["ContactList"].size(), 1u);
    EXPECT_EQ(named(batch["ContactList"][0]["MemberList"], "张三"), a);
    EXPECT_EQ(named(batch["ContactList"][0]["MemberList"], "本人"), own);
    svc->queue_message({{"FromUserName", group_g()}, {"MsgType", 1}, {"Content", friend_a() + ":<br/>大家好"}});
    json got = sync(l, l.init["SyncKey"]);
    const json* from_group = nullptr;
    for (const auto& m : got["AddMsgList"])
        if (m["MsgType"] == 1 && m["FromUserName"] == group) from_group = &m;
    ASSERT_TRUE(from_group) << got.dump();
    EXPECT_EQ((*from_group)["ToUserName"], own);
    EXPECT_EQ((*from_group)["Content"], a + ":<br/>大家好");
}
