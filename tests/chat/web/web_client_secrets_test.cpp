// A whole session with every path that writes to the terminal, and none of
// the session's tokens, tickets or cookie values in what was written.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tests/chat/web/web_client_fixture.h"

namespace tavrin::webtest {
namespace {

// Standard output and standard error, each redirected into a file of
// GoogleTest's (the descriptors themselves, so the C streams are caught too).
class CapturedOutput {
public:
    CapturedOutput()
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    std::string finish()
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::string out = ::testing::internal::GetCapturedStdout();
        return out + ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(WebClientTest, NoSecretReachesTheTerminalOrThePrompt)
{
    json sc = base_scenario();
    sc["login"] = {{"scan_after_ms", 50}, {"confirm_after_ms", 200}, {"hold_ms", 300}};
    CapturedOutput captured;

    start(sc);
    register_all(*client);
    client->register_handler({MessageKind::FRIENDS}, std::nullopt, [&](const ChatMessage& m) {
        client->befriend(m.Text.UserName);
    });
    client->register_handler({MessageKind::TEXT}, std::nullopt, [&](const ChatMessage& m) {
        if (m.Content == "fail")
            throw ChatError("send_text", 1, "a handler that fails");
    });
    client->login(true);
    run_loop();
    sim->queue_message({{"MsgId", "901"}, {"FromUserName", "fmessage"}, {"ToUserName", kOwn}, {"MsgType", 37},
                        {"RecommendInfo", {{"UserName", kRequester}, {"NickName", "新朋友"}, {"Ticket", "v2_secret_ticket@stranger"}}}});
    queue_text("fail");
    sim->inject_fault({{"path", "synccheck"}, {"answer", "malformed"}, {"count", 2}});
    sim->inject_fault({{"path", "webwxsync"}, {"answer", "truncated"}, {"count", 1}});
    queue_text("through the faults");
    bool delivered = wait_for_text("through the faults");
    std::string picture = state_path + ".jpg";
    std::ofstream(picture, std::ios::binary) << std::string(600 * 1024, 'p');
    client->send_picture_file(picture, kFriendA);
    client->send_text("bye", kFriendA);
    try {
        client->send_picture_file(state_path + ".absent", kFriendA);
    } catch (const ChatError& e) {
        std::cerr << e.what() << '\n';  // as the click handlers print failures
    }
    sim->end_session(1101);
    bool ended = wait_until([&] { return loop_done(); });
    try {
        client->send_text("after the end", kFriendA);
    } catch (const ChatError& e) {
        std::cerr << e.what() << '\n';
    }
    std::string output = captured.finish();
    std::remove(picture.c_str());
    std::remove((state_path + ".out").c_str());

    ASSERT_TRUE(delivered);
    ASSERT_TRUE(ended);
    ASSERT_FALSE(events("verify").empty());
    // The session wrote something: the code, the retries, the failures.
    EXPECT_NE(output.find("scan this code"), std::string::npos);
    EXPECT_NE(output.find("receiving failed"), std::string::npos);
    EXPECT_NE(output.find("handling a message failed"), std::string::npos);
    std::vector<std::string> shown = prompt.codes();
    auto secrets = sim->secrets();
    ASSERT_FALSE(secrets.empty());
    for (const std::string& secret : secrets) {
        ASSERT_GE(secret.size(), 6u) << "a secret this short would match by chance";
        EXPECT_EQ(output.find(secret), std::string::npos) << "leaked: " << secret;
        for (const std::string& code : shown)
            EXPECT_EQ(code.find(secret), std::string::npos) << "leaked to the prompt: " << secret;
    }
    expect_rejections = true;  // the send after the end was refused, rightly
}

}  // namespace
}  // namespace tavrin::webtest
