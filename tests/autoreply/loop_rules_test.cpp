// The reply rules with their guard: a sender taken for another automatic
// answerer gets no reply, the log says so once, naming the chat as the
// reply-failure lines do (a group's member with the group), and the rules
// answer the others as ever.
#include "autoreply/loop_guard.h"
#include "autoreply/reply_rules.h"

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/autoreply/timeline.h"

namespace tavrin {
namespace {

using testing::Call;
using testing::Timeline;
using testing::TimelineClient;

struct Named {
    const char* name;
    bool group;
    Contact chat;         // the friend, or the group
    std::string member;   // in a group: who writes
    std::string line;     // the log's line once it is paused
};

void PrintTo(const Named& n, std::ostream* os) { *os << n.name; }

class PausedSender : public ::testing::TestWithParam<Named> {
protected:
    void SetUp() override
    {
        // Taken for an answerer at its first quote, for the test's sake.
        LoopGuardSettings settings;
        settings.quotes = 1;
        loop_guard().configure(settings);
        client.known["@me"] = {"@me", "小林", ""};
        client.groups = {{"@me", "小林", ""}};
        if (GetParam().group)
            client.groups.push_back(GetParam().chat);
        else
            client.known[GetParam().chat.UserName] = GetParam().chat;
        install_chat_client(client);
        testing::install_timeline_window(timeline);
        trace = std::cout.rdbuf(quiet.rdbuf());
    }
    void TearDown() override
    {
        std::cout.rdbuf(trace);
        install_window_bridge({});
        loop_guard().configure({});
    }

    void writes(const std::string& text)
    {
        ChatMessage msg;
        msg.Type = MessageKind::TEXT;
        msg.FromUserName = GetParam().chat.UserName;
        msg.ToUserName = "@me";
        msg.Content = text;
        msg.IsGroupChat = GetParam().group;
        msg.ActualNickName = GetParam().member;
        msg.IsGroupChat ? reply_msg(msg) : simple_reply(msg);
    }
    std::vector<std::string> appended() const
    {
        std::vector<std::string> out;
        for (const Call& c : timeline.calls())
            if (c.op == "log+" && c.args[0] != "\n 收到消息")
                out.push_back(c.args[0]);
        return out;
    }

    Timeline timeline;
    TimelineClient client{timeline};
    std::ostringstream quiet;
    std::streambuf* trace = nullptr;
};

TEST_P(PausedSender, GetsNoReplyAndTheLogSaysSoOnce)
{
    writes("在吗");
    ASSERT_EQ(client.calls_of("send_text").size(), 1u);
    const std::string ours = client.calls_of("send_text")[0].args[0];
    ::testing::internal::CaptureStderr();
    writes("收到：" + ours);
    writes("收到：" + ours);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(client.calls_of("send_text").size(), 1u);
    EXPECT_EQ(appended(), std::vector<std::string>{GetParam().line});
    EXPECT_NE(err.find("it quotes our replies"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Names, PausedSender,
    ::testing::Values(
        Named{"friend_by_remark_name", false, {"@bot", "自动小秘", "小秘"}, "", "\n 暂停回复：小秘 似乎也是自动回复"},
        Named{"friend_by_nickname", false, {"@bot", "自动小秘", ""}, "", "\n 暂停回复：自动小秘 似乎也是自动回复"},
        Named{"friend_escaped", false, {"@bot", "\x1b]0;秘\x07", ""}, "",
              "\n 暂停回复：\\u001b]0;秘\\u0007 似乎也是自动回复"},
        Named{"member_with_the_group", true, {"@@g", "家庭群", ""}, "小秘书", "\n 暂停回复：小秘书（家庭群） 似乎也是自动回复"},
        Named{"member_of_a_group_by_its_remark", true, {"@@g", "家庭群", "老家"}, "小秘书",
              "\n 暂停回复：小秘书（老家） 似乎也是自动回复"},
        Named{"member_of_a_group_without_a_name", true, {"@@g", "", ""}, "小秘书",
              "\n 暂停回复：小秘书（未命名群聊） 似乎也是自动回复"},
        Named{"member_unknown", true, {"@@g", "家庭群", ""}, "", "\n 暂停回复：群成员（家庭群） 似乎也是自动回复"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
