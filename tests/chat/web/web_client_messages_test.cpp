// Raw AddMsgList entries in, ChatMessage out: kinds, fields and scopes.
#include "tests/chat/web/web_client_fixture.h"

namespace tavrin::webtest {
namespace {

// One raw entry and what the handlers should get from it; the defaulted fields are left unchecked
// for entries that are dropped.
struct MessageCase {
    const char* name;
    json entry;  // the AddMsgList entry as the service sends it
    // What the handlers get; delivered false: no handler sees it.
    bool delivered;
    // The handler scope the delivery was recorded under; IsGroupChat must agree with it.
    const char* scope = "";  // "default" or "group"
    MessageKind kind = MessageKind::TEXT;
    const char* from = "";
    const char* content = "";
    const char* file_name = "";
    const char* actual_nick = "";
    // The user name a friend request carries, compared with Text.UserName; empty for every other
    // kind.
    const char* requester = "";
};

// Builds an entry sent to the own account; keys in extra overwrite the defaults. The own message
// cases use this to set ToUserName to the friend or the group.
json msg(const std::string& id, const std::string& from, int type, const std::string& content, json extra = json::object())
{
    json m = {{"MsgId", id}, {"FromUserName", from}, {"ToUserName", kOwn}, {"MsgType", type}, {"Content", content}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        m[it.key()] = it.value();
    return m;
}

MessageCase delivered(const char* name, json entry, const char* scope, MessageKind kind, const char* from,
                      const char* content, const char* file_name = "", const char* actual = "", const char* requester = "")
{
    // delivered is fixed to true; the optional names default to empty strings.
    return {name, std::move(entry), true, scope, kind, from, content, file_name, actual, requester};
}

MessageCase dropped(const char* name, json entry)
{
    // Only name and entry are set; the test returns before reading any other field.
    MessageCase c;
    c.name = name;
    c.entry = std::move(entry);
    c.delivered = false;
    return c;
}

const std::string A = kFriendA;
const std::string G = kGroup;

std::vector<MessageCase> cases()
{
    // The table shows the rules: entities are unescaped and <br/> becomes a newline. MsgType 1
    // with a Url becomes MAP. Voice and video without a file name are named after MsgId, and a
    // given FileName is unescaped. Emoji span markup becomes the character, but escaped markup
    // only becomes text. In groups the "member:<br/>" prefix is stripped and ActualNickName is
    // filled. Own echoes, official, file helper and built-in accounts, and several other types are
    // dropped.
    return {
        delivered("text_unescaped", msg("101", A, 1, "a &lt;b&gt; &amp; &quot;c&quot;<br/>next line"), "default",
                  MessageKind::TEXT, kFriendA.c_str(), "a <b> & \"c\"\nnext line"),
        delivered("shared_location_is_map", msg("102", A, 1, "Somewhere", {{"Url", "https://map.example/?q=1"}}),
                  "default", MessageKind::MAP, kFriendA.c_str(), "Somewhere"),
        delivered("location", msg("103", A, 48, "lat,lng"), "default", MessageKind::MAP, kFriendA.c_str(), "lat,lng"),
        delivered("picture", msg("104", A, 3, ""), "default", MessageKind::PICTURE, kFriendA.c_str(), ""),
        delivered("sticker", msg("105", A, 47, ""), "default", MessageKind::PICTURE, kFriendA.c_str(), ""),
        delivered("voice_named_after_its_id", msg("106", A, 34, ""), "default", MessageKind::RECORDING,
                  kFriendA.c_str(), "", "106.mp3"),
        delivered("video_named_after_its_id", msg("107", A, 43, ""), "default", MessageKind::VIDEO, kFriendA.c_str(),
                  "", "107.mp4"),
        delivered("short_video_keeps_its_name", msg("108", A, 62, "", {{"FileName", "clip&amp;1.mp4"}}), "default",
                  MessageKind::VIDEO, kFriendA.c_str(), "", "clip&1.mp4"),
        delivered("file", msg("109", A, 49, "&lt;msg/&gt;", {{"AppMsgType", 6}, {"FileName", "report.pdf"}}),
                  "default", MessageKind::ATTACHMENT, kFriendA.c_str(), "<msg/>", "report.pdf"),
        delivered("link", msg("110", A, 49, "", {{"AppMsgType", 5}, {"FileName", "A page"}}), "default",
                  MessageKind::SHARING, kFriendA.c_str(), "", "A page"),
        delivered("other_app_message", msg("111", A, 49, "", {{"AppMsgType", 33}}), "default", MessageKind::SHARING,
                  kFriendA.c_str(), ""),
        delivered("friend_request",
                  msg("112", "fmessage", 37, "",
                      {{"RecommendInfo", {{"UserName", kRequester}, {"NickName", "新朋友"}, {"Content", "我是新朋友"},
                                          {"Ticket", "v2_ticket_for_test@stranger"}}}}),
                  "default", MessageKind::FRIENDS, kRequester.c_str(), "", "", "", kRequester.c_str()),
        delivered("note", msg("113", A, 10000, "你已添加了张三"), "default", MessageKind::NOTE, kFriendA.c_str(),
                  "你已添加了张三"),
        delivered("system_notice", msg("114", A, 9999, "notice"), "default", MessageKind::SYSTEM, kFriendA.c_str(),
                  "notice"),
        delivered("recalled", msg("115", A, 10002, "&lt;sysmsg/&gt;"), "default", MessageKind::SYSTEM,
                  kFriendA.c_str(), "<sysmsg/>"),
        delivered("text_emoji_markup_becomes_characters",
                  msg("131", A, 1, "好<span class=\"emoji emoji1f44b\"></span> &lt;span class=&quot;emoji emoji1f44b&quot;&gt;"),
                  "default", MessageKind::TEXT, kFriendA.c_str(), "好\U0001F44B <span class=\"emoji emoji1f44b\">"),
        delivered("group_member_display_name", msg("116", G, 1, kFriendA + ":<br/>大家好 &amp; 再见"), "group",
                  MessageKind::TEXT, kGroup.c_str(), "大家好 & 再见", "", "群里的张三"),
        delivered("group_member_nick_name", msg("117", G, 1, kMemberM + ":<br/>hi"), "group", MessageKind::TEXT,
                  kGroup.c_str(), "hi", "", "王五"),
        delivered("group_member_emoji_name", msg("118", G, 3, kMemberE + ":<br/>"), "group", MessageKind::PICTURE,
                  kGroup.c_str(), "", "", "赵\U0001F600"),
        delivered("group_note_without_member", msg("120", G, 10000, "张三邀请王五加入了群聊"), "group",
                  MessageKind::NOTE, kGroup.c_str(), "张三邀请王五加入了群聊"),
        dropped("own_message_from_the_phone", msg("121", kOwn, 1, "mine", {{"ToUserName", kFriendA}})),
        dropped("own_message_in_a_group", msg("122", kOwn, 1, "mine", {{"ToUserName", kGroup}})),
        dropped("official_account", msg("123", kOfficial, 1, "news")),
        dropped("file_helper", msg("124", "filehelper", 1, "note to self")),
        dropped("builtin_account", msg("125", "newsapp", 49, "", {{"AppMsgType", 5}})),
        dropped("status_notice", msg("126", A, 51, "", {{"StatusNotifyCode", 4}})),
        dropped("voip", msg("127", A, 50, "")),
        dropped("possible_friend", msg("128", A, 40, "")),
        dropped("contact_card", msg("129", A, 42, "")),
        dropped("voip_invite", msg("130", A, 53, "")),
    };
}

class IncomingMessage : public WebClientTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(IncomingMessage, ReachesTheRightHandlerWithItsFields)
{
    const MessageCase& c = GetParam();
    start_receiving();
    sim->queue_message(c.entry);
    // Delivery is in order, so once the sentinel is here the entry before it has been delivered or
    // dropped.
    queue_text("sentinel");  // everything before it has been handed over once it arrives
    ASSERT_TRUE(wait_for_text("sentinel"));

    auto got = deliveries();
    // Removes the sentinel's own delivery, leaving only the entry under test.
    got.pop_back();
    if (!c.delivered) {
        // The message after << runs only when got is not empty, so front() is always valid there.
        EXPECT_TRUE(got.empty()) << got.front().message.FromUserName;
        return;
    }
    ASSERT_EQ(got.size(), 1u);
    const Delivery& d = got[0];
    EXPECT_EQ(d.scope, c.scope);
    EXPECT_EQ(d.message.IsGroupChat, std::string(c.scope) == "group");
    // Compared by name so that a failure prints readable kinds.
    EXPECT_EQ(kind_name(d.message.Type), std::string(kind_name(c.kind)));
    EXPECT_EQ(d.message.FromUserName, c.from);
    EXPECT_EQ(d.message.ToUserName, kOwn);
    EXPECT_EQ(d.message.MsgId, c.entry["MsgId"].get<std::string>());
    EXPECT_EQ(d.message.Content, c.content);
    EXPECT_EQ(d.message.FileName, c.file_name);
    EXPECT_EQ(d.message.ActualNickName, c.actual_nick);
    EXPECT_EQ(d.message.Text.UserName, c.requester);
}

INSTANTIATE_TEST_SUITE_P(Entries, IncomingMessage, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebClientTest, FriendRequestCarriesTheRequesterAndIsKnownWhilePending)
{
    start();
    std::optional<Contact> found;
    // The handler asks for the requester while the request is still pending; found shows the
    // client already knows them.
    client->register_handler({MessageKind::FRIENDS}, std::nullopt, [&](const ChatMessage& m) {
        found = client->find_friend(m.Text.UserName);
        record("default", m);
    });
    client->login(true);
    run_loop();
    sim->queue_message(msg("201", "fmessage", 37, "",
                           {{"RecommendInfo", {{"UserName", kRequester}, {"NickName", "新<span class=\"emoji emoji1f525\"></span>"},
                                               {"Content", "你好 &amp; 加我"}, {"Ticket", "v2_t@stranger"}}}}));
    ASSERT_TRUE(wait_until([&] { return !deliveries().empty(); }));
    const ChatMessage m = deliveries()[0].message;
    // The span markup in NickName becomes the emoji and the entity in Content is unescaped, in
    // Text as in Content.
    EXPECT_EQ(m.Text.NickName, "新\U0001F525");
    EXPECT_EQ(m.Text.Content, "你好 & 加我");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->UserName, kRequester);
    EXPECT_EQ(found->NickName, "新\U0001F525");
}

TEST_F(WebClientTest, EchoOfOurOwnSendsIsNeverDelivered)
{
    start_receiving();
    client->send_text("hello from the bot", kFriendA);
    client->send_text("hello group", kGroup);
    queue_text("sentinel");
    ASSERT_TRUE(wait_for_text("sentinel"));
    // Only the sentinel reaches a handler, while the service saw both sends: their echoes were
    // held back.
    EXPECT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(events("text").size(), 2u);
}

TEST_F(WebClientTest, DuplicateMsgIdIsDeliveredOnce)
{
    start_receiving();
    // Both entries share MsgId 555000111; the second must be dropped as a repeat.
    queue_text("once", "555000111");
    queue_text("once again", "555000111");
    queue_text("sentinel");
    ASSERT_TRUE(wait_for_text("sentinel"));
    auto got = deliveries();
    // Two deliveries, the first text and the sentinel, and the content shows that the first copy
    // wins.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message.Content, "once");
}

TEST_F(WebClientTest, MessagesArriveOneAtATimeInOrder)
{
    start();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    client->register_handler({MessageKind::TEXT}, std::nullopt, [&](const ChatMessage& m) {
        // A nonzero count on entry means another call was still inside; the 5 ms sleep widens that
        // window.
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        std::this_thread::sleep_for(5ms);
        record("default", m);
        inside.fetch_sub(1);
    });
    client->login(true);
    run_loop();
    for (int i = 0; i < 20; ++i)
        queue_text("m" + std::to_string(i));
    ASSERT_TRUE(wait_for_text("m19"));
    auto got = deliveries();
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(got[static_cast<size_t>(i)].message.Content, "m" + std::to_string(i));
    EXPECT_FALSE(overlapped);
}

TEST_F(WebClientTest, FailingHandlerEndsOnlyThatMessage)
{
    start();
    client->register_handler({MessageKind::TEXT}, std::nullopt, [&](const ChatMessage& m) {
        // Throwing from the handler must end only this message; the loop must deliver "after" and
        // keep running.
        if (m.Content == "boom")
            throw ChatError("send_text", 1, "the reply could not go out");
        record("default", m);
    });
    client->login(true);
    run_loop();
    queue_text("boom");
    queue_text("after");
    ASSERT_TRUE(wait_for_text("after"));
    EXPECT_EQ(deliveries().size(), 1u);
    EXPECT_FALSE(loop_done());
}

// A new group from the session is a group at once, and a new person (one
// added on the phone) a friend at once, with their names, whose message is
// answered; no contact lookup is made for it. One that DelContactList
// removes is no friend any more.
TEST_F(WebClientTest, ContactsFromTheSessionJoinAndLeaveTheLists)
{
    // New ids that are in no contact list the simulated service starts with.
    const std::string person = "@nw000000000000000000000000000006";
    const std::string group = "@@nw00000000000000000000000000000000000000000000000000000000000006";
    json sc = base_scenario();
    sc["incoming"] = json::array({{{"after_ms", 0}, {"contact", {{"UserName", person}, {"NickName", "新人"},
                                                                 {"RemarkName", "小新"}}}},
                                  {{"after_ms", 0}, {"contact", {{"UserName", group}, {"NickName", "新群"}}}},
                                  {{"after_ms", 50}, {"message", msg("301", A, 1, "sentinel")}}});
    // Answers whom the client calls a friend, as the reply rules do. The
    // loop outlives this body: what it uses is its own.
    on_message = [this, person](const ChatMessage& m) {
        if (m.FromUserName == person && client->find_friend(person))
            client->send_text("你好，" + client->find_friend(person)->NickName, person);
    };
    start_receiving(sc);
    ASSERT_TRUE(wait_for_text("sentinel"));
    // New contacts are appended, so each must be last in its list.
    EXPECT_EQ(client->group_chat_list().back().UserName, group);
    const Contact joined = client->friend_list(false).back();
    EXPECT_EQ(joined.UserName, person);
    EXPECT_EQ(joined.NickName, "新人");
    EXPECT_EQ(joined.RemarkName, "小新");

    auto texts_to_person = [&] {
        size_t n = 0;
        for (const json& e : events("text"))
            n += e["to"] == person;
        return n;
    };
    sim->queue_message(msg("302", person, 1, "我是新人"));
    ASSERT_TRUE(eventually([&] { return texts_to_person() == 1; }));
    EXPECT_EQ(events("text").back()["content"], "你好，新人");
    // friend_list(true) asks the service again, and the person is still last there.
    EXPECT_EQ(client->friend_list(true).back().UserName, person);  // the service lists them too

    // Removed on the phone: no friend, no answer.
    sim->remove_contact(person);
    // The removal comes through the session asynchronously, hence the wait.
    ASSERT_TRUE(eventually([&] { return !client->find_friend(person); }));
    for (const Contact& c : client->friend_list(false))
        EXPECT_NE(c.UserName, person);
    sim->queue_message(msg("303", person, 1, "还在吗"));
    queue_text("sentinel 2");
    ASSERT_TRUE(wait_for_text("sentinel 2"));
    // Still one: after the removal the second message got no answer.
    EXPECT_EQ(texts_to_person(), 1u);
}

}  // namespace
}  // namespace tavrin::webtest

namespace tavrin::webtest {
namespace {

// An entry the readers cannot take, between two good ones.
struct OddEntry {
    const char* name;
    json entry;
    // True places the entry in ModContactList; where is the path the log line must name.
    bool contact = false;  // in ModContactList rather than AddMsgList
    // Index 1 because "good 1" is queued first and takes index 0.
    const char* where = "AddMsgList[1]";
};

void PrintTo(const OddEntry& c, std::ostream* os) { *os << c.name; }

class OddEntryAmongGoodOnes : public WebClientTest, public ::testing::WithParamInterface<OddEntry> {};

TEST_P(OddEntryAmongGoodOnes, IsLeftOutWithOneLineAndTheLoopGoesOnPastIt)
{
    start();
    register_all(*client);
    client->login(true);
    // All due before the loop's first webwxsync: one answer holds the three.
    queue_text("good 1");
    if (GetParam().contact)
        sim->queue_raw_contact(GetParam().entry);
    else
        sim->queue_raw_message(GetParam().entry);
    queue_text("good 2");
    ::testing::internal::CaptureStderr();
    run_loop();
    bool through = wait_for_text("good 2");
    queue_text("later");
    through = through && wait_for_text("later");
    // Read before the ASSERT, so the capture is always ended and its text can go into the failure
    // message.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(through) << err;

    std::vector<std::string> contents;
    for (const Delivery& d : deliveries())
        contents.push_back(d.message.Content);
    EXPECT_EQ(contents, (std::vector<std::string>{"good 1", "good 2", "later"}));
    // One line for the entry: the key moved past it, so it was fetched once.
    size_t lines = 0;
    // Counts each place where the entry's path appears, stepping one past each hit.
    for (size_t at = err.find(GetParam().where); at != std::string::npos; at = err.find(GetParam().where, at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
    // The entry's marker text must not reach the log, only where the entry sat.
    EXPECT_EQ(err.find("秘密"), std::string::npos) << "what the entry held stays out of the line: " << err;
    EXPECT_FALSE(loop_done());
}

json odd(json fields)
{
    // A readable text entry; each case overwrites one field with a value of the wrong type.
    // Content holds the marker the log must not show.
    json m = {{"MsgId", "8001"}, {"FromUserName", kFriendA}, {"ToUserName", kOwn}, {"MsgType", 1}, {"Content", "秘密"}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
        m[it.key()] = it.value();
    return m;
}

// Deeper than any record the service sends: the entry alone is left out.
json nested_too_deep()
{
    // Wrapped in 40 arrays, one inside the next, around an otherwise sound entry.
    json deep = odd({});
    for (int i = 0; i < 40; ++i)
        deep = json::array({deep});
    return deep;
}

// Wrong value types in four fields, a bare number in place of an object, nesting that is too deep,
// and a contact whose NickName is an object.
INSTANTIATE_TEST_SUITE_P(
    Entries, OddEntryAmongGoodOnes,
    ::testing::Values(OddEntry{"FractionAsTextInCreateTime", odd({{"CreateTime", "1700000000.5"}})},
                      OddEntry{"ObjectForContent", odd({{"Content", {{"text", "秘密"}}}})},
                      OddEntry{"TextForMsgType", odd({{"MsgType", "秘密"}})},
                      OddEntry{"ListForFromUserName", odd({{"FromUserName", json::array({"秘密"})}})},
                      OddEntry{"BareNumber", json(12345)},
                      OddEntry{"NestedTooDeep", nested_too_deep()},
                      OddEntry{"ContactWithAnObjectForNickName",
                               json{{"UserName", "@0dd00000000000000000000000000007"}, {"NickName", {{"x", "秘密"}}}},
                               true, "ModContactList[0]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::webtest
