// Another automatic answerer in a chat of the account: it answers each send
// of the account into that chat after its delay, quoting it or not, and
// nothing else.
#include "tests/sim/sim_fixture.h"

#include <thread>

using namespace simtest;
using namespace std::chrono_literals;

class Answerers : public SimTest {
protected:
    // The messages the service holds for the client since the login, its
    // own echoes left out; waits up to `within` for `count` of them.
    std::vector<json> answers(const Live& l, size_t count, std::chrono::milliseconds within = 10s) {
        // Each pass syncs again from the SyncKey of the login, so it sees every message since
        // then, not only new ones, and the list is rebuilt rather than added to.
        const auto deadline = std::chrono::steady_clock::now() + within;
        std::vector<json> out;
        // The check comes after the first pass, so a wait of 0 ms looks exactly once.
        do {
            out.clear();
            const json answer = sync(l, l.init["SyncKey"]);
            for (const json& m : answer["AddMsgList"])
                if (m["FromUserName"] != own_name()) out.push_back(m);
            // Stops once there are enough, so asking for more than are due is how a test sees that
            // no extra one came.
            if (out.size() >= count) break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return out;
    }
};

TEST_F(Answerers, AFriendAnswersEachSendIntoItsChatAfterItsDelayAndNothingElse) {
    json sc = base_scenario();
    // One answerer: friend_a answers 200 ms after each send into its own chat, with this fixed
    // text.
    sc["answerers"] = json::array({{{"user", friend_a()}, {"delay_ms", 200}, {"text", "自动回复：我在开会"}}});
    start(sc);
    Live l = login();

    // Into another chat, so it must get no answer.
    ASSERT_EQ(ret_of(send_text(l, friend_b(), "给李四")), 0);  // another chat: no answer
    ASSERT_EQ(ret_of(send_text(l, friend_a(), "第一句")), 0);
    ASSERT_EQ(ret_of(send_text(l, friend_a(), "第二句")), 0);
    std::vector<json> got = answers(l, 2);
    ASSERT_EQ(got.size(), 2u);
    for (const json& m : got) {
        EXPECT_EQ(m["FromUserName"], friend_a());
        EXPECT_EQ(m["ToUserName"], own_name());
        EXPECT_EQ(m["MsgType"], 1);
        EXPECT_EQ(m["Content"], "自动回复：我在开会");
    }
    // 400 ms more is twice the delay, past when any further answer would be due; one look for
    // three must still find only two.
    std::this_thread::sleep_for(400ms);  // what is not due yet would have come by now
    EXPECT_EQ(answers(l, 3, 0ms).size(), 2u);
}

TEST_F(Answerers, AMemberQuotesTheAccountsTextIntoTheGroupAsTheServiceEscapesIt) {
    json sc = base_scenario();
    // A group member who quotes the account's text, with no delay.
    sc["answerers"] = json::array({{{"user", member_m()}, {"group", group_g()}, {"quote", true}, {"delay_ms", 0}}});
    start(sc);
    Live l = login();

    ASSERT_EQ(ret_of(send_text(l, group_g(), "@王五：<你好>\n再见")), 0);
    std::vector<json> got = answers(l, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["FromUserName"], group_g());
    // The group is the sender, the content begins with the member's name and "<br/>", and the
    // quoted text has < and > as entities and its newline as <br/>.
    EXPECT_EQ(got[0]["Content"], member_m() + ":<br/>已经收到： @王五：&lt;你好&gt;<br/>再见");
}

TEST_F(Answerers, OneQueuedAtRunTimeAnswersFromThenOn) {
    start();
    Live l = login();
    // Sent before the answerer exists; finding a single answer after the queueing shows this send
    // was not answered late.
    ASSERT_EQ(ret_of(send_text(l, friend_a(), "之前")), 0);

    auto queued = cli->Post("/sim/queue", json{{"answerer", {{"user", friend_a()}, {"delay_ms", 0}, {"quote", true},
                                                             {"text", "收到："}}}}.dump(),
                            "application/json");
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 200) << queued->body;
    ASSERT_EQ(ret_of(send_text(l, friend_a(), "之后")), 0);
    std::vector<json> got = answers(l, 1);
    ASSERT_EQ(got.size(), 1u);
    // With quote and text both given, the text comes first and the send right after it.
    EXPECT_EQ(got[0]["Content"], "收到：之后");

    auto wrong = cli->Post("/sim/queue", json{{"answerer", {{"user", "@nobody"}}}}.dump(), "application/json");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    // An answerer for someone who is no friend is refused, naming the key it came from.
    EXPECT_NE(wrong->body.find("queued answerer.user"), std::string::npos) << wrong->body;
}

struct BadAnswerer {
    const char* name;
    json answerer;
    std::string says;
};

class BadAnswerers : public ::testing::TestWithParam<BadAnswerer> {};

TEST_P(BadAnswerers, StopTheServiceAtStartNamingThePlace) {
    json sc = base_scenario();
    sc["answerers"] = json::array({GetParam().answerer});
    try {
        // Building the service checks the scenario and throws on the bad answerer, naming its
        // place such as answerers[0].user.
        SimulatedService svc(sc);
        FAIL() << "accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, BadAnswerers,
    ::testing::Values(
        BadAnswerer{"unknown_key", {{"user", friend_a()}, {"delay", 5}}, "unknown key \"answerers[0].delay\""},
        BadAnswerer{"no_user", {{"delay_ms", 5}}, "answerers[0].user"},
        BadAnswerer{"no_friend", {{"user", "@stranger"}}, "\"answerers[0].user\" is no friend"},
        BadAnswerer{"group_as_friend", {{"user", group_g()}}, "\"answerers[0].user\" is no friend"},
        BadAnswerer{"no_group", {{"user", member_m()}, {"group", friend_a()}}, "\"answerers[0].group\" is no group"},
        BadAnswerer{"no_member", {{"user", friend_b()}, {"group", group_g()}}, "is no member of that group"},
        BadAnswerer{"negative_delay", {{"user", friend_a()}, {"delay_ms", -1}}, "answerers[0].delay_ms"},
        BadAnswerer{"nothing_to_say", {{"user", friend_a()}, {"text", ""}}, "\"answerers[0].text\" is empty"}),
    [](const auto& info) { return std::string(info.param.name); });
