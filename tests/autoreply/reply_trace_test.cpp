// The one-to-one record on standard output shows every control character of
// a message escaped, so that a text cannot drive the terminal, and still
// reads as the message.
#include "autoreply/reply_rules.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/autoreply/timeline.h"

namespace tavrin {
namespace {

TEST(ReplyTrace, ControlsOfTheTextAndNamesAreEscapedAndTheLineStillReadsAsTheMessage)
{
    testing::Timeline timeline;
    testing::TimelineClient client{timeline};
    client.known["@friendA"] = {"@friendA", "阿强", ""};
    client.known["@me"] = {"@me", "Tavrin号", ""};
    install_chat_client(client);
    testing::install_timeline_window(timeline);

    ChatMessage msg;
    msg.MsgId = "1";
    msg.Type = MessageKind::TEXT;
    msg.FromUserName = "@friendA";
    msg.ToUserName = "@me";
    msg.Content = "清屏\x1b[2J 删\x7f 八位\xc2\x9b" "6n 换行\n完";
    msg.Text.NickName = "名\x1b]0;x\x07";
    ::testing::internal::CaptureStdout();
    simple_reply(msg);
    const std::string out = ::testing::internal::GetCapturedStdout();
    install_window_bridge({});

    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line
    for (char c : out.substr(0, out.size() - 1))
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << out;
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("Content":"清屏\u001b[2J 删\u007f 八位\u009b6n 换行\n完")"), std::string::npos) << out;
    const nlohmann::json record = nlohmann::json::parse(out);
    EXPECT_EQ(record["Content"], msg.Content);
    EXPECT_EQ(record["Text"]["NickName"], msg.Text.NickName);
}

}  // namespace
}  // namespace tavrin
