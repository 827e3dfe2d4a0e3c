/*
 * Checks the auto-reply handlers against a recording client and a window bridge that both write
 * into one Timeline, so each test compares a single ordered list of lookups, log writes, pauses,
 * picture sends, befriends and text sends. The fixture installs both doubles in SetUp. Tests that
 * need a clean record or a failing client install their own pair before calling handle.
 * Parameterised tables cover every kind in both scopes, lookups that find nothing, and client
 * failures mid-handler. Single tests cover friend requests, the reply picture's failure and
 * timing, a kind outside the table, and the one-line record on standard output.
 */
#include "autoreply/reply_rules.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "autoreply/auto_reply.h"
#include "tests/autoreply/timeline.h"

namespace tavrin {
namespace {

using testing::Call;
using testing::Timeline;
using testing::TimelineClient;

// The scripted account: a friend whose remark name differs from its nickname
// (the replies use the nickname), the account itself, one group.
const std::string kFriend = "@friendA";
const std::string kMe = "@me";
const std::string kGroup = "@@group1";
const std::string kRequester = "@requester";

// Fills every field so that each kind's reply can draw on whichever field it uses. group chooses
// the sender (the group, else the friend) and whether ActualNickName is set. Text names
// kRequester, so a friend request has someone to befriend.
ChatMessage make_message(MessageKind kind, bool group)
{
    ChatMessage msg;
    msg.MsgId = "1001";
    msg.Type = kind;
    msg.FromUserName = group ? kGroup : kFriend;
    msg.ToUserName = kMe;
    msg.Content = "你好 world";
    msg.FileName = "clip.mp4";
    msg.ActualNickName = group ? "小明" : "";
    msg.Text = {kRequester, "请求者", "加个好友"};
    msg.IsGroupChat = group;
    return msg;
}

class RulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tables' one-to-one replies use the second field ("阿强"), never the third, and the
        // account's second field ("Tavrin号").
        client.known[kFriend] = {kFriend, "阿强", "老强"};
        client.known[kMe] = {kMe, "Tavrin号", ""};
        // Client and window both point at the fixture's timeline, so their entries interleave in
        // the order they happened.
        install_chat_client(client);
        testing::install_timeline_window(timeline);
    }
    // Empties the bridge so no later test writes through lambdas that hold a reference to this
    // fixture's destroyed timeline.
    void TearDown() override { install_window_bridge({}); }

    // Runs the handler of that scope with standard output captured.
    std::string handle(const ChatMessage& msg)
    {
        ::testing::internal::CaptureStdout();
        // The capture is ended before any exception propagates, so the next test can capture
        // again.
        try {
            // Group messages go to reply_msg and one-to-one messages go to simple_reply, matching
            // the scope the test set.
            msg.IsGroupChat ? reply_msg(msg) : simple_reply(msg);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    // The lookups each handler makes before anything else. A one-to-one message looks up the
    // sender and then the account. A group message looks up only the account.
    std::vector<Call> lookups(bool group) const
    {
        if (group)
            return {{"find_friend", {kMe}}};
        return {{"find_friend", {kFriend}}, {"find_friend", {kMe}}};
    }

    // Declared before client, which holds a reference to it; members are built in declaration
    // order.
    Timeline timeline;
    TimelineClient client{timeline};
};

// --- every kind in both scopes ---

enum class Actions { Send, ReplaceLogThenSend, PictureWaitSend, PictureSend, BefriendThenSend };

struct ReplyCase {
    MessageKind kind;
    bool group;
    // The exact reply expected for this kind and scope.
    std::string text;
    // The extra steps expected between the lookups and the text send.
    Actions actions;
};

void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << (c.group ? "group " : "one-to-one ") << kind_name(c.kind);
}

class ReplyTable : public RulesTest, public ::testing::WithParamInterface<ReplyCase> {};

// For example, a one-to-one PICTURE expects find_friend(@friendA), find_friend(@me),
// send_picture_file(mobrek.jpg, @friendA), pause, then send_text of the reply to @friendA.
TEST_P(ReplyTable, SendsTheExactTextToTheChatItCameFrom)
{
    const ReplyCase& c = GetParam();
    const ChatMessage msg = make_message(c.kind, c.group);
    const std::string chat = msg.FromUserName;

    std::string out = handle(msg);

    std::vector<Call> expected = lookups(c.group);
    // Only the group handler appends the received line to the log, and it does so right after its
    // lookup.
    if (c.group)
        expected.push_back({"log+", {"\n 收到消息"}});
    switch (c.actions) {
    case Actions::Send:
        break;
    case Actions::ReplaceLogThenSend:
        expected.push_back({"log=", {c.text}});
        break;
    case Actions::PictureWaitSend:
        expected.push_back({"send_picture_file", {"mobrek.jpg", chat}});
        expected.push_back({"pause", {}});
        break;
    case Actions::PictureSend:
        expected.push_back({"send_picture_file", {"mobrek.jpg", chat}});
        break;
    case Actions::BefriendThenSend:
        expected.push_back({"befriend", {kRequester}});
        break;
    }
    // Every case ends with the text sent to FromUserName: the friend, or the group itself.
    expected.push_back({"send_text", {c.text, chat}});
    EXPECT_EQ(timeline.calls(), expected);

    // The group handler writes no record to standard output.
    if (c.group) {
        EXPECT_EQ(out, "");
        return;
    }
    // The whole message, on one line of its own.
    ASSERT_FALSE(out.empty());
    // The only line feed is the final one, so the record occupies exactly one line.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    nlohmann::json record = nlohmann::json::parse(out);
    EXPECT_EQ(record["MsgId"], msg.MsgId);
    // Type is recorded by its name, not its number.
    EXPECT_EQ(record["Type"], kind_name(c.kind));
    EXPECT_EQ(record["FromUserName"], msg.FromUserName);
    EXPECT_EQ(record["ToUserName"], msg.ToUserName);
    EXPECT_EQ(record["Content"], msg.Content);
    EXPECT_EQ(record["FileName"], msg.FileName);
    EXPECT_EQ(record["ActualNickName"], msg.ActualNickName);
    EXPECT_EQ(record["Text"]["UserName"], msg.Text.UserName);
    EXPECT_EQ(record["Text"]["NickName"], msg.Text.NickName);
    EXPECT_EQ(record["Text"]["Content"], msg.Text.Content);
    EXPECT_EQ(record["IsGroupChat"], false);
}

using K = MessageKind;
// Group replies name the sender by ActualNickName and use single spaces. The two scopes also
// differ in steps: only the one-to-one TEXT reply replaces the log first, and only the one-to-one
// picture is followed by a pause.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, ReplyTable,
    ::testing::Values(
        ReplyCase{K::TEXT, false, "阿强：[强] [强] [强] 您的消息  Tavrin号  已经收到： 你好 world",
                  Actions::ReplaceLogThenSend},
        ReplyCase{K::VIDEO, false, "阿强 的视频真好看[强][强][强] clip.mp4", Actions::Send},
        ReplyCase{K::MAP, false, "阿强 的地图太有用了！ ", Actions::Send},
        ReplyCase{K::RECORDING, false, "阿强 的声音太好听了，就是  Tavrin号  一句也没听明白！[调皮] clip.mp4",
                  Actions::Send},
        ReplyCase{K::SHARING, false, "阿强 的文章很好看，  Tavrin号  谢谢共享！", Actions::Send},
        ReplyCase{K::ATTACHMENT, false, "阿强 的文件很及时，  Tavrin号  认为非常有用！ clip.mp4", Actions::Send},
        ReplyCase{K::FRIENDS, false, "阿强 这个朋友  Tavrin号  加定了！ ", Actions::BefriendThenSend},
        ReplyCase{K::SYSTEM, false, "阿强 系统消息收到！ ", Actions::Send},
        ReplyCase{K::NOTE, false, "阿强 通知收到！ ", Actions::Send},
        ReplyCase{K::PICTURE, false, "阿强 的图片真好看！[强][强][强]  其实  Tavrin号  的图片也不错吧！ ",
                  Actions::PictureWaitSend},
        ReplyCase{K::TEXT, true, "@小明：[强] 您的消息 Tavrin号 已经收到： 你好 world", Actions::Send},
        ReplyCase{K::VIDEO, true, "小明 的视频真好看！！ clip.mp4", Actions::Send},
        ReplyCase{K::MAP, true, "小明 的地图太有用了！ ", Actions::Send},
        ReplyCase{K::RECORDING, true, "小明 的声音太好听了，就是  Tavrin号 一句没听明白！ clip.mp4", Actions::Send},
        ReplyCase{K::SHARING, true, "小明 的文章很好看， Tavrin号 谢谢共享！", Actions::Send},
        ReplyCase{K::ATTACHMENT, true, "小明 的文件很及时， Tavrin号 认为非常有用！ clip.mp4", Actions::Send},
        ReplyCase{K::FRIENDS, true, "小明 这个朋友 Tavrin号 加定了！ ", Actions::BefriendThenSend},
        ReplyCase{K::SYSTEM, true, "小明 系统消息收到！ ", Actions::Send},
        ReplyCase{K::NOTE, true, "小明 通知收到！ ", Actions::Send},
        ReplyCase{K::PICTURE, true, "@@小明 的图片真好看！其实 Tavrin号 的图片也不错吧！ ", Actions::PictureSend}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) {
        return std::string(info.param.group ? "Group" : "OneToOne") + kind_name(info.param.kind);
    });

// --- lookups that find nothing ---

struct MissCase {
    std::string name;
    bool group;
    std::vector<std::string> known;   // user names find_friend knows
    std::vector<std::string> looked;  // the lookups made before giving up
};

void PrintTo(const MissCase& c, std::ostream* os) { *os << c.name; }

class LookupMiss : public RulesTest, public ::testing::WithParamInterface<MissCase> {};

// known is rebuilt from the case with a placeholder name, so each case controls exactly which user
// names resolve.
TEST_P(LookupMiss, WritesAndSendsNothing)
{
    const MissCase& c = GetParam();
    client.known.clear();
    for (const std::string& user : c.known)
        client.known[user] = {user, "某人", ""};

    // Each kind gets a fresh timeline and client, so its calls are compared alone. The expected
    // calls are only the lookups made up to the first miss, with no record written.
    for (MessageKind kind : {K::TEXT, K::PICTURE, K::FRIENDS}) {
        SCOPED_TRACE(kind_name(kind));
        Timeline fresh;
        TimelineClient looking(fresh);
        looking.known = client.known;
        install_chat_client(looking);
        testing::install_timeline_window(fresh);

        EXPECT_EQ(handle(make_message(kind, c.group)), "");
        std::vector<Call> expected;
        for (const std::string& user : c.looked)
            expected.push_back({"find_friend", {user}});
        EXPECT_EQ(fresh.calls(), expected);
    }
}

// For example, RecipientUnknown finds the sender and then misses the account, so both lookups
// appear and nothing follows.
INSTANTIATE_TEST_SUITE_P(
    BothScopes, LookupMiss,
    ::testing::Values(MissCase{"SenderNotAFriend", false, {kMe}, {kFriend}},
                      MissCase{"RecipientUnknown", false, {kFriend}, {kFriend, kMe}},
                      MissCase{"GroupRecipientUnknown", true, {kFriend}, {kMe}}),
    [](const ::testing::TestParamInfo<MissCase>& info) { return info.param.name; });

// --- friend requests as the client delivers them ---

TEST_F(RulesTest, FriendRequestFromAKnownRequesterIsAcceptedThenAnswered)
{
    // The requester is the chat and the one to befriend; while the request is
    // pending the client knows it.
    client.known["@stranger"] = {"@stranger", "陌生人", ""};
    // The requester is both the sender and the Text user, so the sender lookup succeeds and
    // befriend gets the same name.
    ChatMessage msg = make_message(K::FRIENDS, false);
    msg.FromUserName = "@stranger";
    msg.Text = {"@stranger", "陌生人", "我是陌生人"};

    handle(msg);

    std::vector<Call> expected = {{"find_friend", {"@stranger"}},
                                  {"find_friend", {kMe}},
                                  {"befriend", {"@stranger"}},
                                  {"send_text", {"陌生人 这个朋友  Tavrin号  加定了！ ", "@stranger"}}};
    EXPECT_EQ(timeline.calls(), expected);
}

// Without adding @stranger to known, the sender lookup misses and the handler stops there.
TEST_F(RulesTest, FriendRequestFromAnUnknownRequesterGetsNothing)
{
    ChatMessage msg = make_message(K::FRIENDS, false);
    msg.FromUserName = "@stranger";
    msg.Text = {"@stranger", "陌生人", "我是陌生人"};

    EXPECT_EQ(handle(msg), "");

    EXPECT_EQ(timeline.calls(), (std::vector<Call>{{"find_friend", {"@stranger"}}}));
}

// --- the reply picture ---

TEST_F(RulesTest, TextFollowsEvenWhenThePictureFails)
{
    // The double raises on the picture as the client does for a missing or
    // unreadable file; the text still goes out, in both scopes.
    for (bool group : {false, true}) {
        SCOPED_TRACE(group ? "group" : "one-to-one");
        Timeline fresh;
        TimelineClient failing(fresh);
        failing.known = client.known;
        // fail_on pairs the operation to raise on with a call count, here the first
        // send_picture_file.
        failing.fail_on = {"send_picture_file", 1};
        install_chat_client(failing);
        testing::install_timeline_window(fresh);

        // The picture's failure must not escape the handler: the text still goes out last, after
        // exactly one picture attempt.
        EXPECT_NO_THROW(handle(make_message(K::PICTURE, group)));

        std::vector<Call> calls = fresh.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().op, "send_text");
        EXPECT_EQ(failing.calls_of("send_picture_file").size(), 1u);
    }
}

TEST_F(RulesTest, OneToOnePictureTextComesHalfASecondLaterGroupAtOnce)
{
    // Without record_pause, the bridge's real sleep runs. Window effects go to the fixture's
    // timeline, while each fresh timeline gets only the client's calls that gap reads.
    testing::install_timeline_window(timeline, /*record_pause=*/false);
    auto gap = [&](bool group) {
        Timeline fresh;
        TimelineClient timed(fresh);
        timed.known = client.known;
        install_chat_client(timed);
        handle(make_message(K::PICTURE, group));
        std::vector<testing::Event> events = fresh.events();
        std::chrono::steady_clock::time_point picture{}, text{};
        for (const testing::Event& e : events) {
            if (e.call.op == "send_picture_file")
                picture = e.at;
            if (e.call.op == "send_text")
                text = e.at;
        }
        // The gap in seconds between the picture entry and the text entry.
        return std::chrono::duration<double>(text - picture).count();
    };

    double one_to_one = gap(false);
    // The bounds allow for scheduling delay: at least 0.45 s and under 2 s one-to-one, and under
    // 0.25 s in a group, which has no pause.
    EXPECT_GE(one_to_one, 0.45);
    EXPECT_LT(one_to_one, 2.0);
    EXPECT_LT(gap(true), 0.25);
}

// --- failures raised by the client ---

struct FailureCase {
    std::string name;
    MessageKind kind;
    bool group;
    std::pair<std::string, int> fail_on;
    // Calls expected after the lookups that were made, including the call that raised.
    std::vector<Call> after_lookups;  // what happens before the failure ends it
    // Whether the one-to-one record reached standard output before the failure.
    bool record_written;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ClientFailure : public RulesTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ClientFailure, EndsTheMessageThereAndKeepsWhatWasDone)
{
    const FailureCase& c = GetParam();
    client.fail_on = c.fail_on;
    const ChatMessage msg = make_message(c.kind, c.group);

    ::testing::internal::CaptureStdout();
    // Both handlers let a ChatError from the client propagate.
    EXPECT_THROW(msg.IsGroupChat ? reply_msg(msg) : simple_reply(msg), ChatError);
    std::string out = ::testing::internal::GetCapturedStdout();

    std::vector<Call> expected = lookups(c.group);
    // A failing lookup ends the handler, so later lookups are dropped. For example, fail_on
    // {"find_friend", 2} keeps both one-to-one lookups, and {"find_friend", 1} keeps only the
    // first.
    if (c.fail_on.first == "find_friend")
        expected.resize(c.fail_on.second);
    expected.insert(expected.end(), c.after_lookups.begin(), c.after_lookups.end());
    EXPECT_EQ(timeline.calls(), expected);
    EXPECT_EQ(!out.empty(), c.record_written) << out;
}

const std::string kFriendsReply = "阿强 这个朋友  Tavrin号  加定了！ ";
const std::string kTextReply = "阿强：[强] [强] [强] 您的消息  Tavrin号  已经收到： 你好 world";
const std::string kPictureReply = "阿强 的图片真好看！[强][强][强]  其实  Tavrin号  的图片也不错吧！ ";

// The one-to-one record is written once both lookups succeed, before befriend or any send. The
// group handler never writes one.
INSTANTIATE_TEST_SUITE_P(
    MidHandler, ClientFailure,
    ::testing::Values(
        FailureCase{"SenderLookup", K::TEXT, false, {"find_friend", 1}, {}, false},
        FailureCase{"RecipientLookup", K::TEXT, false, {"find_friend", 2}, {}, false},
        FailureCase{"GroupLookup", K::TEXT, true, {"find_friend", 1}, {}, false},
        FailureCase{"TextSendAfterLogReplaced",
                    K::TEXT,
                    false,
                    {"send_text", 1},
                    {{"log=", {kTextReply}}, {"send_text", {kTextReply, kFriend}}},
                    true},
        FailureCase{"BefriendStopsTheReply", K::FRIENDS, false, {"befriend", 1}, {{"befriend", {kRequester}}}, true},
        FailureCase{"GroupBefriendStopsTheReply",
                    K::FRIENDS,
                    true,
                    {"befriend", 1},
                    {{"log+", {"\n 收到消息"}}, {"befriend", {kRequester}}},
                    false},
        FailureCase{"TextAfterPictureSent",
                    K::PICTURE,
                    false,
                    {"send_text", 1},
                    {{"send_picture_file", {"mobrek.jpg", kFriend}},
                     {"pause", {}},
                     {"send_text", {kPictureReply, kFriend}}},
                    true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The first befriend fails, so the first message ends unanswered. The dispatch loop must carry on:
// the group request's befriend succeeds and is answered, then the map reply goes out.
TEST_F(RulesTest, NextMessageIsHandledAfterAFailure)
{
    register_auto_reply();
    client.fail_on = {"befriend", 1};
    client.incoming = {make_message(K::FRIENDS, false), make_message(K::FRIENDS, true),
                       make_message(K::MAP, false)};

    ::testing::internal::CaptureStdout();
    client.dispatch_loop();
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(client.calls_of("befriend").size(), 2u);
    EXPECT_EQ(client.calls_of("send_text"),
              (std::vector<Call>{{"send_text", {"小明 这个朋友 Tavrin号 加定了！ ", kGroup}},
                                 {"send_text", {"阿强 的地图太有用了！ ", kFriend}}}));
}

// --- kinds outside the ten, and the record itself ---

TEST_F(RulesTest, KindOutsideTheTenIsTracedButNotAnswered)
{
    // A kind built from an integer that no table case uses.
    const MessageKind other = static_cast<MessageKind>(99);

    std::string out = handle(make_message(other, false));
    // One-to-one: the lookups and the record, with no reply.
    EXPECT_EQ(timeline.calls(), lookups(false));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(nlohmann::json::parse(out)["MsgId"], "1001");

    Timeline group_timeline;
    TimelineClient group_client(group_timeline);
    group_client.known = client.known;
    install_chat_client(group_client);
    testing::install_timeline_window(group_timeline);
    EXPECT_EQ(handle(make_message(other, true)), "");
    // Group: the account lookup and the received line, with no reply and no record.
    EXPECT_EQ(group_timeline.calls(), (std::vector<Call>{{"find_friend", {kMe}}, {"log+", {"\n 收到消息"}}}));
}

TEST_F(RulesTest, RecordOfTextThatIsNotUtf8StillLetsTheReplyOut)
{
    ChatMessage msg = make_message(K::TEXT, false);
    // An invalid UTF-8 byte and a line feed inside the text.
    msg.Content = "ab\xff\n第二行";

    std::string out = handle(msg);

    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line even with a line feed in the text";
    // The record carries U+FFFD for the invalid byte and escapes the line feed, and the reply is
    // still sent once.
    EXPECT_EQ(nlohmann::json::parse(out)["Content"], "ab\xEF\xBF\xBD\n第二行");
    EXPECT_EQ(client.calls_of("send_text").size(), 1u);
}

}  // namespace
}  // namespace tavrin
