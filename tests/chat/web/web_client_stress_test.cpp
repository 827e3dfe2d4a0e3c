// Auto-reply and a broadcast at once: the dispatch thread answers messages
// from its handlers while another thread sends texts and reloads the friend
// list, both through the one client and its one transport. Short enough to
// run under ThreadSanitizer, which is where it earns its keep.
#include <map>

#include "tests/chat/web/web_client_fixture.h"

namespace tavrin::webtest {
namespace {

TEST_F(WebClientTest, RepliesAndABroadcastAtOnceEachArriveExactlyOnce)
{
    constexpr int kMessages = 90;
    constexpr int kBroadcast = 180;
    constexpr int kReloadEvery = 15;

    start();
    client->login(true);
    client->register_handler({MessageKind::TEXT}, std::nullopt, [this](const ChatMessage& m) {
        client->send_text("re " + m.Content, m.FromUserName);
    });
    run_loop();

    std::atomic<int> reloads{0};
    std::string sender_error;
    std::thread sender([&] {
        try {
            for (int i = 0; i < kBroadcast; ++i) {
                client->send_text("bc " + std::to_string(i), kFriendB);
                if (i % kReloadEvery == 0) {
                    client->friend_list(true);
                    ++reloads;
                }
            }
        } catch (const std::exception& e) {
            sender_error = e.what();
        }
    });

    // Messages come in small rounds while the broadcast runs, so that the
    // replies' requests and the broadcast's overlap again and again.
    for (int i = 0; i < kMessages; ++i) {
        queue_text("msg " + std::to_string(i), "77000" + std::to_string(i));
        if (i % 3 == 2)
            std::this_thread::sleep_for(5ms);
    }
    sender.join();
    EXPECT_EQ(sender_error, "");
    EXPECT_EQ(reloads.load(), (kBroadcast + kReloadEvery - 1) / kReloadEvery);

    auto replies_in = [&] {
        int n = 0;
        for (const json& e : events("text"))
            if (e.value("to", "") == kFriendA)
                ++n;
        return n;
    };
    auto give_up = std::chrono::steady_clock::now() + 30s;
    while (replies_in() < kMessages && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(20ms);
    stop_loop();

    std::map<std::string, int> replies, broadcast;
    for (const json& e : events("text")) {
        std::string to = e.value("to", "");
        std::string content = e.value("content", "");
        if (to == kFriendA)
            ++replies[content];
        else if (to == kFriendB)
            ++broadcast[content];
        else
            ADD_FAILURE() << "text to an unexpected chat: " << e.dump();
    }
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(replies["re msg " + std::to_string(i)], 1) << "reply to message " << i;
    for (int i = 0; i < kBroadcast; ++i)
        EXPECT_EQ(broadcast["bc " + std::to_string(i)], 1) << "broadcast text " << i;
    EXPECT_EQ(replies.size(), static_cast<size_t>(kMessages));
    EXPECT_EQ(broadcast.size(), static_cast<size_t>(kBroadcast));
    // TearDown finds no request the service rejected.
}

}  // namespace
}  // namespace tavrin::webtest
