// The account's pace against the simulated service's limit in its shapes,
// at a twenty-fifth of the program's times (a pause of 400 ms for its 10 s,
// a refill of 100 ms for a live-shaped 2.5 s): a flood of replies, a
// broadcast while a friend keeps writing, a budget that refills slower
// than the first pause, a block. The service is knocked on seldom, replies
// go first, the broadcast moves, and nothing is sent twice. Counts and
// order only: a loaded machine makes the sends later, never more.
#include <algorithm>
#include <map>
#include <set>

#include "tests/chat/web/web_client_fixture.h"

namespace tavrin::webtest {
namespace {

struct PaceCase {
    const char* name;
    json limits;
    int replies;            // messages from friend A, each answered
    int replies_every_ms;   // 0: all at once
    int broadcast;          // texts to friend B from another thread
    size_t refused_at_most;
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

WebClientSettings scaled_settings()
{
    WebClientSettings s = fast_settings();
    s.first_send_pause = 400ms;
    s.longest_send_pause = 12s;
    s.send_patience = 48s;
    s.first_send_gap = 80ms;
    s.shortest_send_gap = 20ms;
    return s;
}

class PaceShapes : public WebClientTest, public ::testing::WithParamInterface<PaceCase> {
protected:
    void TearDown() override
    {
        if (broadcaster.joinable())
            broadcaster.join();
        WebClientTest::TearDown();
    }
    std::thread broadcaster;
};

TEST_P(PaceShapes, KnockSeldomRepliesFirstNothingTwice)
{
    const PaceCase& c = GetParam();
    expect_rejections = true;  // the refusals as too fast
    json sc = base_scenario();
    sc["limits"] = c.limits;
    on_message = [this](const ChatMessage& m) { client->send_text("回复 " + m.Content, m.FromUserName); };
    start_receiving(sc, scaled_settings());

    for (int i = 0; i < c.replies; ++i)
        sim->queue_message({{"FromUserName", kFriendA}, {"MsgType", 1}, {"Content", "m" + std::to_string(i)}},
                           i * c.replies_every_ms);
    std::atomic<int> broadcast_failed{0};
    broadcaster = std::thread([&] {
        for (int i = 0; i < c.broadcast; ++i) {
            try {
                client->send_text("遍发 " + std::to_string(i), kFriendB);
            } catch (const ChatError&) {
                ++broadcast_failed;
            }
            std::this_thread::sleep_for(20ms);  // the broadcast's own half second, scaled
        }
    });
    const size_t all = static_cast<size_t>(c.replies + c.broadcast);
    ASSERT_TRUE(eventually([&] { return events("text").size() >= all; }, 60s)) << events("text").size();
    broadcaster.join();
    std::this_thread::sleep_for(200ms);  // nothing more comes

    // Each once; the replies in the order of their messages.
    std::vector<std::string> order;
    std::set<std::string> sent;
    std::vector<int> replies;
    for (const json& e : events("text")) {
        const std::string content = e["content"];
        EXPECT_TRUE(sent.insert(content).second) << "sent twice: " << content;
        order.push_back(e["to"] == kFriendA ? "r" : "b");
        if (e["to"] == kFriendA)
            replies.push_back(std::stoi(content.substr(std::string("回复 m").size())));
    }
    EXPECT_EQ(sent.size(), all);
    EXPECT_EQ(broadcast_failed, 0);
    EXPECT_TRUE(std::is_sorted(replies.begin(), replies.end()));
    size_t refused = 0;
    for (const json& e : events("rejected"))
        refused += e["reason"] == "rate limit";
    EXPECT_LE(refused, c.refused_at_most) << "refused requests";

    // While both had something to send the replies went first, and the
    // broadcast had about every fourth send.
    if (c.replies > 0 && c.broadcast > 0) {
        const auto first_reply = std::find(order.begin(), order.end(), "r");
        const auto last_reply = std::find(order.rbegin(), order.rend(), "r").base();
        const long broadcasts = std::count(first_reply, last_reply, "b");
        const long answered = std::count(first_reply, last_reply, "r");
        EXPECT_GE(broadcasts, 1) << "the broadcast did not move while the replies went";
        EXPECT_LE(broadcasts, answered / 3 + 2) << "the broadcast went before the replies";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PaceShapes,
    ::testing::Values(
        PaceCase{"FloodOfReplies", {{"send_burst", 5}, {"send_refill_ms", 100}}, 60, 0, 0, 5},
        PaceCase{"BroadcastAndReplies", {{"send_burst", 5}, {"send_refill_ms", 100}}, 50, 40, 20, 6},
        PaceCase{"SlowRefill", {{"send_burst", 3}, {"send_refill_ms", 1200}}, 0, 0, 8, 4},
        PaceCase{"Block", {{"send_burst", 4}, {"block_ms", 600}}, 0, 0, 12, 6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::webtest
