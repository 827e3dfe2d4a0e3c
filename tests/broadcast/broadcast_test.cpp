#include "broadcast/broadcast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge/window_bridge.h"
#include "broadcast/message_file.h"
#include "tests/support/recording_chat_client.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using testing::Call;
using testing::RecordingChatClient;
using testing::ScratchDir;

// One timeline of what a broadcast did, so that the order of sends, log
// writes and pauses can be checked together.
struct Timeline {
    std::vector<std::string> events;
    std::vector<std::string> log;
};

class BroadcastTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_.write(kMessageFile, "大家好\n今晚八点开会");
        install_chat_client(client_);
        install_window_hooks({
            [this](const LogWrite& w) {
                timeline_.log.push_back(w.text);
                timeline_.events.push_back("log");
            },
            [this] { timeline_.events.push_back("pause"); },
            {},
        });
    }
    void TearDown() override { install_window_hooks({}); }

    // Runs one broadcast and returns what it wrote to standard output.
    std::string run(BroadcastAudience audience)
    {
        ::testing::internal::CaptureStdout();
        try {
            broadcast(audience);
        } catch (...) {
            stdout_ = ::testing::internal::GetCapturedStdout();
            throw;
        }
        stdout_ = ::testing::internal::GetCapturedStdout();
        return stdout_;
    }

    std::vector<Call> sends() const { return client_.calls_of("send_text"); }

    ScratchDir dir_;
    RecordingChatClient client_;
    Timeline timeline_;
    std::string stdout_;
};

const std::vector<Contact> kThree = {
    {"@self", "我自己", ""},
    {"@a1", "Alice", "阿丽"},
    {"@b2", "Bob", "老鲍"},
};

struct Audience {
    BroadcastAudience audience;
    std::string opening;  // the first log write
    Call list_call;       // how the recipients are fetched
};

void PrintTo(const Audience& a, std::ostream* os) { *os << a.list_call.op; }

class BothAudiences : public BroadcastTest, public ::testing::WithParamInterface<Audience> {
protected:
    void give(const std::vector<Contact>& list)
    {
        if (GetParam().audience == BroadcastAudience::Friends)
            client_.friends = list;
        else
            client_.groups = list;
    }
};

TEST_P(BothAudiences, SendsToEveryEntryAfterTheFirstWithTheExactTrace)
{
    give(kThree);
    const std::string out = run(GetParam().audience);

    const std::string fsxx = "大家好\n今晚八点开会";
    EXPECT_EQ(client_.calls(), (std::vector<Call>{
                                   {"login", {"reuse"}},
                                   GetParam().list_call,
                                   {"send_text", {"阿丽【Alice】:你好！ " + fsxx, "@a1"}},
                                   {"send_text", {"老鲍【Bob】:你好！ " + fsxx, "@b2"}},
                               }));
    EXPECT_EQ(out, "2\n"
                   "\n\n"
                   "0:发送给:阿丽\n"
                   "Alice:@a1\n"
                   "\n\n"
                   "1:发送给:老鲍\n"
                   "Bob:@b2\n"
                   "\n\n");
    EXPECT_EQ(timeline_.log, (std::vector<std::string>{
                                 GetParam().opening,
                                 "\n\n0:发送给:阿丽 信息: " + fsxx,
                                 "\nAlice:@a1",
                                 "\n\n1:发送给:老鲍 信息: " + fsxx,
                                 "\nBob:@b2",
                             }));
    // Each send is followed by its pause before the next recipient's lines.
    EXPECT_EQ(timeline_.events,
              (std::vector<std::string>{"log", "log", "log", "pause", "log", "log", "pause"}));
}

TEST_P(BothAudiences, ListsOfNoneOrOneEntrySendNothing)
{
    for (const std::vector<Contact>& list : {std::vector<Contact>{}, std::vector<Contact>{kThree[0]}}) {
        give(list);
        EXPECT_EQ(run(GetParam().audience), "0\n\n\n");
    }
    EXPECT_TRUE(sends().empty());
    EXPECT_EQ(timeline_.log, (std::vector<std::string>{GetParam().opening, GetParam().opening}));
}

INSTANTIATE_TEST_SUITE_P(Broadcast, BothAudiences,
                         ::testing::Values(Audience{BroadcastAudience::Friends, "\n 遍发好友", {"friend_list", {"refresh"}}},
                                           Audience{BroadcastAudience::GroupChats, "\n 遍发群", {"group_chat_list", {}}}),
                         [](const auto& info) {
                             return info.param.audience == BroadcastAudience::Friends ? "Friends" : "GroupChats";
                         });

TEST_F(BroadcastTest, AnEmptyRemarkNameLeavesTheGreetingStartingAtTheBracket)
{
    client_.friends = {kThree[0], {"@c3", "Carol", ""}};
    const std::string out = run(BroadcastAudience::Friends);

    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(sends()[0].args[0], "【Carol】:你好！ 大家好\n今晚八点开会");
    EXPECT_EQ(timeline_.log[1], "\n\n0:发送给: 信息: 大家好\n今晚八点开会");
    EXPECT_NE(out.find("0:发送给:\nCarol:@c3\n"), std::string::npos);
}

TEST_F(BroadcastTest, ReadsTheFileAfreshEachTimeWithLineBreaksNormalised)
{
    client_.friends = {kThree[0], kThree[1]};
    run(BroadcastAudience::Friends);
    dir_.write(kMessageFile, "第二版\r\n新的\r内容");
    run(BroadcastAudience::Friends);

    ASSERT_EQ(sends().size(), 2u);
    EXPECT_EQ(sends()[0].args[0], "阿丽【Alice】:你好！ 大家好\n今晚八点开会");
    EXPECT_EQ(sends()[1].args[0], "阿丽【Alice】:你好！ 第二版\n新的\n内容");
}

TEST_F(BroadcastTest, AnUnreadableFileEndsTheBroadcastBeforeAnythingIsSent)
{
    client_.friends = kThree;
    std::filesystem::remove(dir_.path() / kMessageFile);

    EXPECT_THROW(run(BroadcastAudience::Friends), MessageFileError);
    EXPECT_TRUE(client_.calls().empty());
    EXPECT_EQ(timeline_.log, (std::vector<std::string>{"\n 遍发好友"}));
    EXPECT_EQ(stdout_, "");
}

TEST_F(BroadcastTest, AFailedSendEndsTheBroadcastThereAndKeepsWhatWentOut)
{
    client_.friends = {kThree[0], kThree[1], kThree[2], {"@d4", "Dan", "阿丹"}};
    client_.fail_on = {"send_text", 2};

    EXPECT_THROW(run(BroadcastAudience::Friends), ChatError);
    ASSERT_EQ(sends().size(), 2u);  // the first went out, the second raised
    EXPECT_EQ(sends()[0].args[1], "@a1");
    EXPECT_EQ(sends()[1].args[1], "@b2");
    // The lines before the failing send stay; nothing is logged about it.
    EXPECT_EQ(timeline_.log.back(), "\nBob:@b2");
    EXPECT_EQ(stdout_, "3\n\n\n0:发送给:阿丽\nAlice:@a1\n\n\n1:发送给:老鲍\nBob:@b2\n");
}

TEST_F(BroadcastTest, AFailedLoginFetchesNoListAndSendsNothing)
{
    client_.friends = kThree;
    client_.refuse_login = true;

    EXPECT_THROW(run(BroadcastAudience::Friends), ChatError);
    EXPECT_EQ(client_.calls(), (std::vector<Call>{{"login", {"reuse"}}}));
    EXPECT_EQ(timeline_.log, (std::vector<std::string>{"\n 遍发好友"}));
}

TEST_F(BroadcastTest, PacesTheSendsHalfASecondApartWithThePlainPause)
{
    install_window_hooks({});  // no window: the bridge's own sleep
    client_.friends = kThree;
    auto start = std::chrono::steady_clock::now();
    run(BroadcastAudience::Friends);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.95);
    EXPECT_LT(seconds, 3.0);
}

}  // namespace
}  // namespace tavrin
