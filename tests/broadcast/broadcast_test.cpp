/*
 * Tests the broadcast by running it against a recording chat client and a window bridge whose
 * callbacks write into one timeline. Each test seeds the client's friend or group list, and
 * sometimes a failure. It then checks four things: the client calls made, the trace printed to
 * standard output, the order of log writes and pauses, and the record file on disk. The record
 * lets a later broadcast of the same text reach only those not yet reached. The last group of
 * tests starts the broadcast on its own thread through a window fixture and checks the button
 * states and what stopping it does.
 */
#include "broadcast/broadcast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/window_bridge.h"
#include "broadcast/broadcast_record.h"
#include "broadcast/message_file.h"
#include "tests/broadcast/broadcast_window_fixture.h"
#include "tests/support/recording_chat_client.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::RecordingChatClient;
using testing::ScratchDir;

// One timeline of what a broadcast did, so that the order of sends, log
// writes and pauses can be checked together.
struct Timeline {
    // Gets "log" for every log write and "pause" for every pause, in the order they happened, so a
    // test can check that each pause falls after a recipient's log lines.
    std::vector<std::string> events;
    // The text of each log write, in order; tests compare it whole or pick entries by index.
    std::vector<std::string> log;
};

// Each test gets a fresh scratch folder holding the message file, a recording client and an empty
// timeline; tests that run twice keep appending to the same timeline unless they reset it.
class BroadcastTest : public ::testing::Test {
protected:
    // The message file is written before any broadcast runs, because the broadcast reads it fresh
    // each time.
    void SetUp() override
    {
        dir_.write(kMessageFile, "大家好\n今晚八点开会");
        // Sends go to the recording client, which keeps every call with its arguments for the
        // expectations.
        install_chat_client(client_);
        // The third callback is left empty; only log writes and pauses are recorded here.
        install_window_bridge({
            [this](const LogWrite& w) {
                timeline_.log.push_back(w.text);
                timeline_.events.push_back("log");
            },
            [this] { timeline_.events.push_back("pause"); },
            {},
        });
    }
    // Puts back an empty bridge so that later code cannot reach lambdas that capture this fixture
    // after it is destroyed.
    void TearDown() override { install_window_bridge({}); }

    // Runs one broadcast and returns what it wrote to standard output.
    std::string run(BroadcastAudience audience)
    {
        ::testing::internal::CaptureStdout();
        // Stdout capture must be ended even when the broadcast throws. Otherwise the next capture
        // would fail, and a test expecting a throw could not check stdout_.
        try {
            broadcast(audience);
        } catch (...) {
            stdout_ = ::testing::internal::GetCapturedStdout();
            throw;
        }
        stdout_ = ::testing::internal::GetCapturedStdout();
        return stdout_;
    }

    // Only the send_text calls, leaving out the login and list calls.
    std::vector<Call> sends() const { return client_.calls_of("send_text"); }

    ScratchDir dir_;
    RecordingChatClient client_;
    Timeline timeline_;
    std::string stdout_;
};

// Fields are user name, nick name and remark name. The first entry stands for one's own account
// and is never sent to, so this list yields two recipients.
const std::vector<Contact> kThree = {
    {"@self", "我自己", ""},
    {"@a1", "Alice", "阿丽"},
    {"@b2", "Bob", "老鲍"},
};

struct Audience {
    BroadcastAudience audience;
    // Also the prefix of the closing summary, for example "\n 遍发好友" and "\n 遍发好友结束：已发送 2/2".
    std::string opening;  // the first log write
    // The second call a broadcast makes after logging in; friends are listed with "refresh",
    // groups with no arguments.
    Call list_call;       // how the recipients are fetched
};

// Lets gtest name the parameter by its list operation in failure messages.
void PrintTo(const Audience& a, std::ostream* os) { *os << a.list_call.op; }

class BothAudiences : public BroadcastTest, public ::testing::WithParamInterface<Audience> {
protected:
    // Seeds whichever list the current audience reads, leaving the other untouched.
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
    // Two recipients, Alice and Bob.
    give(kThree);
    const std::string out = run(GetParam().audience);

    // The file's text as written in SetUp; it is sent unchanged after the greeting.
    const std::string fsxx = "大家好\n今晚八点开会";
    // The greeting is remark name, then the nick name in 【】, then ":你好！ " and the text. The user
    // name is the second argument.
    EXPECT_EQ(client_.calls(), (std::vector<Call>{
                                   {"login", {"reuse"}},
                                   GetParam().list_call,
                                   {"send_text", {"阿丽【Alice】:你好！ " + fsxx, "@a1"}},
                                   {"send_text", {"老鲍【Bob】:你好！ " + fsxx, "@b2"}},
                               }));
    // The trace starts with the recipient count, then for each one its index with its remark name,
    // then nick name:user name, each block followed by two newlines.
    EXPECT_EQ(out, "2\n"
                   "\n\n"
                   "0:发送给:阿丽\n"
                   "Alice:@a1\n"
                   "\n\n"
                   "1:发送给:老鲍\n"
                   "Bob:@b2\n"
                   "\n\n");
    // Each recipient gets two log lines: one with index, remark name and text, one with nick
    // name:user name. The summary counts sent over recipients, 2/2.
    EXPECT_EQ(timeline_.log, (std::vector<std::string>{
                                 GetParam().opening,
                                 "\n\n0:发送给:阿丽 信息: " + fsxx,
                                 "\nAlice:@a1",
                                 "\n\n1:发送给:老鲍 信息: " + fsxx,
                                 "\nBob:@b2",
                                 GetParam().opening + "结束：已发送 2/2",
                             }));
    // Each send is followed by its pause before the next recipient's lines.
    EXPECT_EQ(timeline_.events,
              (std::vector<std::string>{"log", "log", "log", "pause", "log", "log", "pause", "log"}));
    // Everyone was reached: nothing is left to finish.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / kBroadcastRecordFile));
}

TEST_P(BothAudiences, ListsOfNoneOrOneEntrySendNothing)
{
    // An empty list and a list holding only one's own entry both give zero recipients.
    for (const std::vector<Contact>& list : {std::vector<Contact>{}, std::vector<Contact>{kThree[0]}}) {
        give(list);
        // With no recipient the trace is just the count 0 and the blank lines.
        EXPECT_EQ(run(GetParam().audience), "0\n\n\n");
    }
    EXPECT_TRUE(sends().empty());
    const std::string summary = GetParam().opening + "结束：已发送 0/0";
    // The timeline is not cleared between the two runs, so opening and summary appear twice.
    EXPECT_EQ(timeline_.log, (std::vector<std::string>{GetParam().opening, summary, GetParam().opening, summary}));
}

// Runs the parameterised tests once per audience, named by the lambda below.
INSTANTIATE_TEST_SUITE_P(Broadcast, BothAudiences,
                         ::testing::Values(Audience{BroadcastAudience::Friends, "\n 遍发好友", {"friend_list", {"refresh"}}},
                                           Audience{BroadcastAudience::GroupChats, "\n 遍发群", {"group_chat_list", {}}}),
                         [](const auto& info) {
                             return info.param.audience == BroadcastAudience::Friends ? "Friends" : "GroupChats";
                         });

TEST_F(BroadcastTest, AnEmptyRemarkNameLeavesTheGreetingStartingAtTheBracket)
{
    // Carol's remark name is empty, so nothing comes before the bracket.
    client_.friends = {kThree[0], {"@c3", "Carol", ""}};
    const std::string out = run(BroadcastAudience::Friends);

    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(sends()[0].args[0], "【Carol】:你好！ 大家好\n今晚八点开会");
    // The remark name is empty, so the log line has nothing between "发送给:" and " 信息:".
    EXPECT_EQ(timeline_.log[1], "\n\n0:发送给: 信息: 大家好\n今晚八点开会");
    EXPECT_NE(out.find("0:发送给:\nCarol:@c3\n"), std::string::npos);
}

TEST_F(BroadcastTest, ReadsTheFileAfreshEachTimeWithLineBreaksNormalised)
{
    client_.friends = {kThree[0], kThree[1]};
    run(BroadcastAudience::Friends);
    // Uses a Windows line break and a lone carriage return; both come out as "\n" in the second
    // send.
    dir_.write(kMessageFile, "第二版\r\n新的\r内容");
    run(BroadcastAudience::Friends);

    ASSERT_EQ(sends().size(), 2u);
    EXPECT_EQ(sends()[0].args[0], "阿丽【Alice】:你好！ 大家好\n今晚八点开会");
    EXPECT_EQ(sends()[1].args[0], "阿丽【Alice】:你好！ 第二版\n新的\n内容");
}

TEST_F(BroadcastTest, AnUnreadableFileEndsTheBroadcastBeforeAnythingIsSent)
{
    client_.friends = kThree;
    // Without the message file the broadcast cannot read its text.
    std::filesystem::remove(dir_.path() / kMessageFile);

    EXPECT_THROW(run(BroadcastAudience::Friends), MessageFileError);
    EXPECT_TRUE(client_.calls().empty());
    // The opening line is written before the file is read, and nothing follows it.
    EXPECT_EQ(timeline_.log, (std::vector<std::string>{"\n 遍发好友"}));
    // stdout_ was filled by run's catch before the rethrow; no trace was printed.
    EXPECT_EQ(stdout_, "");
}

TEST_F(BroadcastTest, AFailedLoginFetchesNoListAndSendsNothing)
{
    client_.friends = kThree;
    // The login fails, so the list is never fetched.
    client_.refuse_login = true;

    EXPECT_THROW(run(BroadcastAudience::Friends), ChatError);
    EXPECT_EQ(client_.calls(), (std::vector<Call>{{"login", {"reuse"}}}));
    EXPECT_EQ(timeline_.log, (std::vector<std::string>{"\n 遍发好友"}));
}

TEST_F(BroadcastTest, PacesTheSendsHalfASecondApartWithThePlainPause)
{
    // No window bridge means no pause callback, so the pacing comes from the real sleep. Two
    // recipients give two half-second pauses, about one second in total.
    install_window_bridge({});  // no window: the bridge's own sleep
    client_.friends = kThree;
    auto start = std::chrono::steady_clock::now();
    run(BroadcastAudience::Friends);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.95);
    // The upper bound leaves room for a slow machine.
    EXPECT_LT(seconds, 3.0);
}


// --- a refused recipient, and what ends a broadcast early -------------------

const std::string kFsxx = "大家好\n今晚八点开会";

struct Refusal {
    const char* name;
    ChatError failure;
    // Only the refused case shows the service's code. The unreachable, HTTP-status and malformed
    // cases show 0 in the log.
    std::string code;  // as the log line gives it
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Each parameter makes Alice's send fail and lets Bob's go through.
class ARecipientFails : public BroadcastTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ARecipientFails, IsNamedWithTheCodeAndTheBroadcastGoesOnAtItsPace)
{
    client_.friends = kThree;
    // Counting from 1, the first send_text, the one to Alice, fails with the parameter's error.
    client_.fail_on = {"send_text", 1};
    client_.fail_with = GetParam().failure;
    ::testing::internal::CaptureStderr();
    const std::string out = run(BroadcastAudience::Friends);
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(sends().size(), 2u);
    // Bob is still sent to after Alice's failure.
    EXPECT_EQ(sends()[1].args[1], "@b2");
    // The trace is that of any broadcast; the log names the one that failed.
    EXPECT_EQ(out, "2\n\n\n0:发送给:阿丽\nAlice:@a1\n\n\n1:发送给:老鲍\nBob:@b2\n\n\n");
    EXPECT_EQ(timeline_.log, (std::vector<std::string>{
                                 "\n 遍发好友",
                                 "\n\n0:发送给:阿丽 信息: " + kFsxx,
                                 "\nAlice:@a1",
                                 "\n 发送失败：阿丽（" + GetParam().code + "）",
                                 "\n\n1:发送给:老鲍 信息: " + kFsxx,
                                 "\nBob:@b2",
                                 "\n 遍发好友结束：已发送 1/2，1 个失败",
                             }));
    // The failure line comes before Alice's pause, so a failed send still keeps the pace.
    EXPECT_EQ(timeline_.events,
              (std::vector<std::string>{"log", "log", "log", "log", "pause", "log", "log", "pause", "log"}));
    // Each failure writes exactly one line to standard error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ARecipientFails,
    ::testing::Values(Refusal{"refused", ChatError("send_text", 1204, "no such user", FailureCause::Refused), "1204"},
                      Refusal{"no_answer", ChatError("send_text", 0, "timed out", FailureCause::Unreachable), "0"},
                      Refusal{"http_status", ChatError("send_text", 502, "HTTP status 502"), "0"},
                      Refusal{"unreadable_answer", ChatError("send_text", 0, "not JSON", FailureCause::Malformed),
                              "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Recipients are matched by user name; Carol's has code 1204.
TEST_F(BroadcastTest, ARefusedRecipientWithoutARemarkNameIsNamedByItsNickName)
{
    client_.friends = {kThree[0], {"@c3", "Carol", ""}, kThree[1]};
    client_.refuse_sends_to = {{"@c3", 1204}};
    run(BroadcastAudience::Friends);
    // Index 3 follows the opening, Carol's two lines; with an empty remark name the failure line
    // uses the nick name.
    EXPECT_EQ(timeline_.log[3], "\n 发送失败：Carol（1204）");
    EXPECT_EQ(timeline_.log.back(), "\n 遍发好友结束：已发送 1/2，1 个失败");
}

// The service's words and names reach standard error and the failure line
// as the trace shows them, so that they cannot drive a terminal.
TEST_F(BroadcastTest, ARefusalsWordsAndTheRecipientsNameAreShownEscaped)
{
    // The remark name carries an OSC title sequence and a bell.
    client_.friends = {kThree[0], {"@c3", "Carol", "\x1b]0;卡罗\x07"}};
    client_.fail_on = {"send_text", 1};
    client_.fail_with = ChatError("send_text", 1204, "\x1b[2J\x07no", FailureCause::Refused);
    ::testing::internal::CaptureStderr();
    run(BroadcastAudience::Friends);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(timeline_.log[3], "\n 发送失败：\\u001b]0;卡罗\\u0007（1204）");
    // The service's message is escaped in the same way, and the recipient is named by index, not
    // by name.
    EXPECT_EQ(err, "tavrin: sending to recipient 0 failed: send_text failed (code 1204): \\u001b[2J\\u0007no\n");
}

// line is the log entry written when this failure ends the broadcast.
struct EarlyEnd {
    const char* name;
    ChatError failure;
    std::string line;
};

void PrintTo(const EarlyEnd& e, std::ostream* os) { *os << e.name; }

class EndsEarly : public BroadcastTest, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(EndsEarly, WithItsFailureLineThenTheSummary)
{
    // Three recipients; the second send, Bob's, fails and ends the broadcast.
    client_.friends = {kThree[0], kThree[1], kThree[2], {"@d4", "Dan", "阿丹"}};
    client_.fail_on = {"send_text", 2};
    client_.fail_with = GetParam().failure;
    ::testing::internal::CaptureStderr();
    run(BroadcastAudience::Friends);
    ::testing::internal::GetCapturedStderr();

    // Dan is never sent to.
    ASSERT_EQ(sends().size(), 2u);  // nobody after the one that ended it
    // The trace stops after Bob's lines; without the pause the two newlines after them are
    // missing.
    EXPECT_EQ(stdout_, "3\n\n\n0:发送给:阿丽\nAlice:@a1\n\n\n1:发送给:老鲍\nBob:@b2\n");
    ASSERT_GE(timeline_.log.size(), 3u);
    // The summary counts one sent of three, with no failure tally.
    EXPECT_EQ(std::vector<std::string>(timeline_.log.end() - 3, timeline_.log.end()),
              (std::vector<std::string>{"\nBob:@b2", GetParam().line, "\n 遍发好友结束：已发送 1/3"}));
    // Alice is remembered for the broadcast that finishes this one.
    EXPECT_TRUE(BroadcastRecord().unfinished(BroadcastAudience::Friends, text_digest(kFsxx)));
}

// A session ended elsewhere (1101) and a rate-limit refusal (1205) each end the broadcast early,
// each with its own line.
INSTANTIATE_TEST_SUITE_P(
    Causes, EndsEarly,
    ::testing::Values(EarlyEnd{"session_ended", ChatError("send_text", 1101, "", FailureCause::SessionEnded),
                               "\n 遍发好友失败：已在别处登录"},
                      EarlyEnd{"limit_outlasted_the_patience",
                               ChatError("send_text", 1205, "too fast", FailureCause::Refused),
                               "\n 遍发好友失败：发送太频繁，等待后服务仍不接受（1205）"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BroadcastTest, ExitDuringASendEndsItSilently)
{
    client_.friends = kThree;
    client_.fail_on = {"send_text", 2};
    // The Stopping cause marks the client shutting down, at Bob's send.
    client_.fail_with = ChatError("send_text", 0, "the client is stopping", FailureCause::Stopping);
    ::testing::internal::CaptureStderr();
    run(BroadcastAudience::Friends);
    // Nothing on standard error, no failure line and no summary; the log ends at Bob's line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(timeline_.log.back(), "\nBob:@b2");
}

// --- finishing an unfinished broadcast ------------------------------------

// The same friends after a new login: every user name has changed.
std::vector<Contact> renamed(std::vector<Contact> list)
{
    // The list is taken by value, so the caller's copy keeps its old user names.
    for (Contact& c : list)
        c.UserName += "-new";
    return list;
}

TEST_F(BroadcastTest, TheNextBroadcastOfTheTextSendsOnlyToThoseNotReachedAndNumbersOnFromThem)
{
    // Bob is refused on the first run, so Alice and Dan are reached, 2 of 3.
    const std::vector<Contact> four = {kThree[0], kThree[1], kThree[2], {"@d4", "Dan", "阿丹"}};
    client_.friends = four;
    client_.refuse_sends_to = {{"@b2", 1204}};
    run(BroadcastAudience::Friends);
    EXPECT_EQ(timeline_.log.back(), "\n 遍发好友结束：已发送 2/3，1 个失败");

    timeline_ = {};
    // The renamed list shares no user name with the first run, yet Bob is still found as the one
    // owed the text.
    client_.friends = renamed(four);
    client_.refuse_sends_to.clear();
    const std::string out = run(BroadcastAudience::Friends);

    const std::vector<Call> all = sends();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].args, (std::vector<std::string>{"老鲍【Bob】:你好！ " + kFsxx, "@b2-new"}));
    // The count stays 3 and Bob keeps his index 2 from the first run.
    EXPECT_EQ(out, "3\n\n\n2:发送给:老鲍\nBob:@b2-new\n\n\n");
    EXPECT_EQ(timeline_.log, (std::vector<std::string>{
                                 "\n 遍发好友",
                                 "\n 继续未完成的遍发好友：已发送 2/3",
                                 "\n\n2:发送给:老鲍 信息: " + kFsxx,
                                 "\nBob:@b2-new",
                                 "\n 遍发好友结束：已发送 3/3",
                             }));
    // Everyone has it now: the next broadcast starts afresh.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / kBroadcastRecordFile));
    // With the record gone, a third run sends to all three again: 4 + 3 = 7 sends.
    timeline_ = {};
    run(BroadcastAudience::Friends);
    EXPECT_EQ(sends().size(), 7u);
    EXPECT_EQ(timeline_.log[1], "\n\n0:发送给:阿丽 信息: " + kFsxx);
}

TEST_F(BroadcastTest, FriendsOfTheSameNamesAreCountedSoThatEachIsReachedOnce)
{
    // The twins share nick and remark names and differ only in user name.
    const Contact twin1{"@t1", "双胞胎", "小双"}, twin2{"@t2", "双胞胎", "小双"};
    client_.friends = {kThree[0], twin1, kThree[1], twin2};
    // @t1 and @a1 are reached and @t2 is refused, so one of the two identical names is owed.
    client_.refuse_sends_to = {{"@t2", 1204}};
    run(BroadcastAudience::Friends);

    // After renaming, the twins cannot be told apart by user name.
    client_.friends = renamed(client_.friends);
    client_.refuse_sends_to.clear();
    run(BroadcastAudience::Friends);
    std::vector<std::string> to;
    for (const Call& c : sends())
        to.push_back(c.args[1]);
    // One of the two is owed the text, and it goes to one of them only.
    EXPECT_EQ(to, (std::vector<std::string>{"@t1", "@a1", "@t2", "@t2-new"}));
}

// Each send's second argument, the recipient's user name, in call order.
std::vector<std::string> recipients_of(const std::vector<Call>& sends)
{
    std::vector<std::string> to;
    for (const Call& c : sends)
        to.push_back(c.args[1]);
    return to;
}

// Within a session its user name knows a recipient: a friend renamed since
// has the text, and whoever has taken the old names is owed it.
TEST_F(BroadcastTest, ResumedInTheSameSessionAFriendRenamedMeanwhileIsNotSentToAgain)
{
    // First run: @a1 reached, @b2 refused.
    client_.friends = kThree;
    client_.refuse_sends_to = {{"@b2", 1204}};
    run(BroadcastAudience::Friends);
    client_.refuse_sends_to.clear();

    // @a1 is now called Alicia and @c3 has taken Alice's names. Matching within the session by
    // user name, @a1 is skipped while @b2 and @c3 are sent.
    client_.friends = {kThree[0], {"@a1", "Alicia", "丽丽"}, kThree[2], {"@c3", "Alice", "阿丽"}};
    timeline_ = {};
    run(BroadcastAudience::Friends);
    EXPECT_EQ(recipients_of(sends()), (std::vector<std::string>{"@a1", "@b2", "@b2", "@c3"}));
    // Of the three recipients now listed, only @a1 counts as already sent.
    EXPECT_EQ(timeline_.log[1], "\n 继续未完成的遍发好友：已发送 1/3");
    EXPECT_EQ(timeline_.log.back(), "\n 遍发好友结束：已发送 3/3");
}

// Groups nobody named share no names: each is known by its user name, so in
// the session each is counted apart whatever the order; after a new login
// nothing tells them apart, and each gets the text again rather than one
// twice and another never.
TEST_F(BroadcastTest, GroupsWithoutANameAreCountedApart)
{
    // Two groups have empty names; only @@n3 is named.
    const Contact unnamed1{"@@u1", "", ""}, unnamed2{"@@u2", "", ""}, named{"@@n3", "球队", ""};
    client_.groups = {kThree[0], unnamed1, unnamed2, named};
    client_.refuse_sends_to = {{"@@u2", 1204}};
    run(BroadcastAudience::GroupChats);
    // @@u2's send was attempted and refused, so it appears among the calls.
    EXPECT_EQ(recipients_of(sends()), (std::vector<std::string>{"@@u1", "@@u2", "@@n3"}));

    // The service lists them in another order now, and still refuses one.
    client_.groups = {kThree[0], named, unnamed2, unnamed1};
    // Same session, new order: only @@u2 is tried again, and it is refused again.
    run(BroadcastAudience::GroupChats);
    EXPECT_EQ(recipients_of(sends()), (std::vector<std::string>{"@@u1", "@@u2", "@@n3", "@@u2"}));

    client_.refuse_sends_to.clear();
    // After a new login both unnamed groups count as unreached: only the named group counts as
    // sent, 1 of 3, and both unnamed ones are sent again.
    client_.groups = renamed(client_.groups);
    timeline_ = {};
    run(BroadcastAudience::GroupChats);
    EXPECT_EQ(recipients_of(sends()),
              (std::vector<std::string>{"@@u1", "@@u2", "@@n3", "@@u2", "@@u2-new", "@@u1-new"}));
    EXPECT_EQ(timeline_.log[1], "\n 继续未完成的遍发群：已发送 1/3");
}

TEST_F(BroadcastTest, AChangedTextOrTheOtherAudienceStartsAfresh)
{
    client_.friends = kThree;
    client_.groups = {kThree[0], {"@@g1", "饭团", ""}, {"@@g2", "球队", ""}};
    // Bob is refused, leaving the friends' record unfinished.
    client_.refuse_sends_to = {{"@b2", 1204}};
    run(BroadcastAudience::Friends);
    client_.refuse_sends_to.clear();

    // The groups have their own record: all of them get the text.
    timeline_ = {};
    // The groups record is separate, so both groups are sent to and the summary is 2/2.
    run(BroadcastAudience::GroupChats);
    EXPECT_EQ(timeline_.log.back(), "\n 遍发群结束：已发送 2/2");

    // The friends' record is of the old text; the new one goes to everyone.
    dir_.write(kMessageFile, "改期了");
    timeline_ = {};
    run(BroadcastAudience::Friends);
    EXPECT_EQ(timeline_.log[1], "\n\n0:发送给:阿丽 信息: 改期了");
    EXPECT_EQ(timeline_.log.back(), "\n 遍发好友结束：已发送 2/2");
    // 2 sends in the first run (one refused), 2 to the groups and 2 now.
    EXPECT_EQ(sends().size(), 6u);
}

// --- on a thread of its own ------------------------------------------------

// The window as the broadcast thread sees it, safe to read while it runs.
class BroadcastThread : public testing::BroadcastWindowTest {
protected:
    // The base fixture provides the client, folder and window; here only the message file is
    // added.
    void SetUp() override
    {
        BroadcastWindowTest::SetUp();
        dir_.write(kMessageFile, kFsxx);
    }
};

TEST_F(BroadcastThread, RunsBesideTheCallerWithBothButtonsDisabledUntilItEnds)
{
    client_.friends = kThree;
    ::testing::internal::CaptureStdout();
    // Returns true once the broadcast thread is started.
    ASSERT_TRUE(start_broadcast(BroadcastAudience::Friends));
    // The buttons are disabled before start_broadcast returns.
    EXPECT_EQ(seen().front(), "disabled");  // before the click handler returns
    // A second broadcast does not start beside the first.
    EXPECT_FALSE(start_broadcast(BroadcastAudience::GroupChats));
    ASSERT_TRUE(wait_for("enabled"));
    ::testing::internal::GetCapturedStdout();

    const std::vector<std::string> events = seen();
    EXPECT_EQ(events.back(), "enabled");
    // The summary is written before the buttons are enabled again.
    EXPECT_EQ(events[events.size() - 2], "\n 遍发好友结束：已发送 2/2");
    EXPECT_TRUE(client_.calls_of("group_chat_list").empty());
    // Once the first has ended a new start succeeds; the group list is empty, hence 0/0.
    ASSERT_TRUE(start_broadcast(BroadcastAudience::GroupChats));  // it has ended: the next may start
    ASSERT_TRUE(wait_for("\n 遍发群结束：已发送 0/0"));
}

TEST_F(BroadcastThread, AFailureBeforeTheListGoesToTheLogAndTheButtonsComeBack)
{
    // The login fails on the broadcast thread.
    client_.refuse_login = true;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_broadcast(BroadcastAudience::GroupChats));
    ASSERT_TRUE(wait_for("enabled"));
    // The failure goes to standard error as a command failure.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("command failed"), std::string::npos);
    // The log gets the failure line with code 1203, after which the buttons are enabled again.
    EXPECT_EQ(seen(), (std::vector<std::string>{"disabled", "\n 遍发群", "\n 遍发群失败：此微信号不能登录网页微信（1203）",
                                                "enabled"}));
}

TEST_F(BroadcastThread, ExitEndsItDuringItsPauseAtOnceAndSilently)
{
    // Three recipients, so a stop after the first send leaves two unsent.
    client_.friends = {kThree[0], kThree[1], kThree[2], {"@d4", "Dan", "阿丹"}};
    // A pause far longer than any machine's delay: exit has to cut it short.
    WindowBridge window;
    window.write_log = [this](const LogWrite& w) { note(w.text); };
    window.enable_broadcasts = [this](bool on) { note(on ? "enabled" : "disabled"); };
    window.pause = [] { plain_pause(30s); };
    install_window_bridge(window);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(start_broadcast(BroadcastAudience::Friends));
    // Waits for Alice's send so that the stop comes with the broadcast at or near its first pause.
    ASSERT_TRUE(client_.wait_for("send_text", 1));
    const auto asked = std::chrono::steady_clock::now();
    // Must return true within 20 seconds; the check below requires well under the 30-second pause.
    EXPECT_TRUE(stop_broadcast(20s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s) << "the pause ran on";
    const std::string out = ::testing::internal::GetCapturedStdout();

    // The stop reached the broadcast before Bob's send.
    EXPECT_EQ(client_.calls_of("send_text").size(), 1u);
    // The trace ends at Alice's lines, without the two newlines a pause would add.
    EXPECT_EQ(out, "3\n\n\n0:发送给:阿丽\nAlice:@a1\n");
    EXPECT_EQ(seen().back(), "\nAlice:@a1");  // no summary, and the window is going: no buttons either
}

}  // namespace
}  // namespace tavrin
