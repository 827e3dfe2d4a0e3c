// Every loop that talks to the service has a floor on its pace, whatever
// the service answers: member look-ups for a group, rounds that bring
// nothing new; tickets renewed while a request was on its way do not end
// the session; a stop says what it leaves unanswered.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/chat/web/web_client_fixture.h"

namespace tavrin::webtest {
namespace {

const std::string kUnknown = "@uu000000000000000000000000000006";

json group_text(const std::string& member, const std::string& text)
{
    return {{"FromUserName", kGroup}, {"MsgType", 1}, {"Content", member + ":<br/>" + text}};
}

class FailuresTold : public ClientNotices {
public:
    void reply_failed(const std::string& chat, const std::exception&) override
    {
        std::lock_guard lock(mutex_);
        chats_.push_back(chat);
    }
    std::vector<std::string> chats() const
    {
        std::lock_guard lock(mutex_);
        return chats_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> chats_;
};

class Floors : public WebClientTest {
protected:
    // Every request of that endpoint the service serves leaves a mark.
    void mark(const char* path)
    {
        sim->inject_fault({{"path", path}, {"answer", "delay"}, {"delay_ms", 0}, {"count", 100000}});
    }
    std::vector<long long> marks(const std::string& path) const
    {
        std::vector<long long> at;
        for (const json& e : events("fault"))
            if (e["path"] == path)
                at.push_back(e["t_ms"].get<long long>());
        return at;
    }
    size_t occurrences(const std::string& text, const std::string& of) const
    {
        size_t n = 0;
        for (size_t at = text.find(of); at != std::string::npos; at = text.find(of, at + 1))
            ++n;
        return n;
    }
    std::vector<std::string> contents() const
    {
        std::vector<std::string> out;
        for (const Delivery& d : deliveries())
            out.push_back(d.message.Content);
        return out;
    }

    static WebClientSettings one_second_floor()
    {
        WebClientSettings s = fast_settings();
        s.member_lookup_floor = 1s;
        return s;
    }

    FailuresTold told;
};

// A member that never comes, or look-ups that keep failing: three look-ups
// for twenty messages, a second apart at least; the friend's message meanwhile
// is answered at once; the twenty are written off with one line, and the
// group's next message from a member it knows is answered.
struct MemberCase {
    const char* name;
    bool lookups_fail;
};

class UnknownMember : public Floors, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(UnknownMember, IsLookedUpAtItsFloorAndWrittenOffOnce)
{
    start(base_scenario(), one_second_floor());
    client->set_notices(&told);
    register_all(*client);
    client->login(true);
    if (GetParam().lookups_fail)
        sim->inject_fault({{"path", "webwxbatchgetcontact"}, {"answer", "http_500"}, {"count", 100000}});
    else
        mark("webwxbatchgetcontact");
    for (int i = 0; i < 20; ++i)
        sim->queue_message(group_text(kUnknown, "陌生人 " + std::to_string(i)));
    queue_text("朋友");
    ::testing::internal::CaptureStderr();
    run_loop();
    ASSERT_TRUE(wait_for_text("朋友"));
    const size_t looked_up_when_answered = events("fault").size();
    EXPECT_LE(looked_up_when_answered, 1u) << "the friend's message waited for the group's look-ups";
    ASSERT_TRUE(eventually([&] { return told.chats().size() == 20; }, 15s));
    sim->queue_message(group_text(kMemberM, "熟人"));
    ASSERT_TRUE(wait_for_text("熟人"));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(contents(), (std::vector<std::string>{"朋友", "熟人"}));
    const std::vector<long long> at = marks("webwxbatchgetcontact");
    ASSERT_EQ(at.size(), 3u);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 950) << "look-ups closer than the floor";
    EXPECT_EQ(occurrences(err, "left unanswered: the member who wrote"), 1u) << err;
    EXPECT_EQ(occurrences(err, "could not be fetched"), GetParam().lookups_fail ? 1u : 0u) << err;
    EXPECT_EQ(told.chats(), std::vector<std::string>(20, "群一"));
    EXPECT_FALSE(loop_done());
}

INSTANTIATE_TEST_SUITE_P(Members, UnknownMember,
                         ::testing::Values(MemberCase{"NeverComes", false}, MemberCase{"LookUpsFail", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A member who joined a moment ago: the messages wait for the group's next
// look-up, and are answered once each, with the member's name, in order.
TEST_F(Floors, AMemberWhoComesLaterIsAnsweredOnceWithTheirName)
{
    json sc = base_scenario();
    json group = sc["contacts"][4];
    group["MemberList"].push_back({{"UserName", kUnknown}, {"NickName", "新来的"}});
    sc["incoming"] = json::array({{{"after_ms", 500}, {"contact", group}}});
    start(sc, one_second_floor());
    register_all(*client);
    client->login(true);
    mark("webwxbatchgetcontact");
    sim->queue_message(group_text(kUnknown, "我来了"));
    sim->queue_message(group_text(kMemberM, "欢迎"));
    run_loop();
    ASSERT_TRUE(wait_until([&] { return deliveries().size() == 2; }));
    std::this_thread::sleep_for(300ms);  // nothing more comes
    const std::vector<Delivery> got = deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message.Content, "我来了");
    EXPECT_EQ(got[0].message.ActualNickName, "新来的");
    EXPECT_EQ(got[1].message.Content, "欢迎");
    EXPECT_LE(marks("webwxbatchgetcontact").size(), 3u);
}

// A service that hands out only messages handed over already, with a key
// that moves or not, is asked after growing pauses; a fresh message is
// still answered once.
TEST_F(Floors, RoundsOfMessagesSeenBeforeCountAsNothingNew)
{
    WebClientSettings s = fast_settings();
    s.first_retry_pause = 500ms;
    s.longest_retry_pause = 2s;
    start(base_scenario(), s);
    register_all(*client);
    client->login(true);
    mark("webwxsync");
    json again = {{"MsgId", "5001"}, {"FromUserName", kFriendA}, {"MsgType", 1}, {"Content", "又来了"}};
    sim->queue_message(again);
    run_loop();
    ASSERT_TRUE(wait_for_text("又来了"));
    const size_t before = marks("webwxsync").size();
    // The same message every 20 ms for four seconds: a loop without its
    // floor would fetch some two hundred times.
    for (int i = 1; i <= 200; ++i)
        sim->queue_message(again, i * 20);
    std::this_thread::sleep_for(4200ms);
    EXPECT_LE(marks("webwxsync").size() - before, 8u);
    queue_text("新的");
    ASSERT_TRUE(wait_for_text("新的"));
    EXPECT_EQ(contents(), (std::vector<std::string>{"又来了", "新的"}));
}

// Tickets that an answer renews while another request is on its way with
// the old ones: the service refuses that request (1102), the client asks
// once more with the new ones, and the session lives on.
struct RenewalCase {
    const char* name;
    const char* on_its_way;  // the request held while the tickets change
    const char* renewed_by;  // the answer that renews them
};

class TicketsRenewed : public Floors, public ::testing::WithParamInterface<RenewalCase> {
protected:
    static void send_or_note(const std::function<void()>& send, std::string& failed)
    {
        try {
            send();
        } catch (const ChatError& e) {
            failed = e.what();
        }
    }
};

TEST_P(TicketsRenewed, WhileARequestIsOnItsWayDoNotEndTheSession)
{
    expect_rejections = true;  // the request with the old tickets
    WebClientSettings s = fast_settings();
    s.request_timeout = 10s;  // longer than the request is held
    start_receiving(base_scenario(), s);
    queue_text("before");
    ASSERT_TRUE(wait_for_text("before"));
    sim->inject_fault({{"path", GetParam().on_its_way}, {"answer", "delay"}, {"delay_ms", 3000}});
    sim->renew_tickets(GetParam().renewed_by);
    ::testing::internal::CaptureStderr();
    std::string failed;
    std::thread sender;
    struct Joins {
        std::thread& t;
        ~Joins()
        {
            if (t.joinable())
                t.join();
        }
    } joins{sender};
    const std::string on_its_way = GetParam().on_its_way;
    const std::string picture = state_path + "-picture.jpg";
    std::ofstream(picture, std::ios::binary) << std::string(2048, 'p');
    if (on_its_way == "webwxsendmsg") {
        sender = std::thread([this, &failed] { send_or_note([&] { client->send_text("路上", kFriendB); }, failed); });
        ASSERT_TRUE(wait_event("fault"));
        queue_text("renewing");  // webwxsync's answer renews them
        ASSERT_TRUE(wait_for_text("renewing"));
    } else if (on_its_way == "webwxuploadmedia") {
        sender = std::thread([this, picture, &failed] {
            send_or_note([&] { client->send_picture_file(picture, kFriendB); }, failed);
        });
        ASSERT_TRUE(wait_event("fault"));
        queue_text("renewing");  // webwxsync's answer renews them
        ASSERT_TRUE(wait_for_text("renewing"));
    } else {
        ASSERT_TRUE(wait_event("fault"));
        client->send_text("renewing", kFriendB);  // its answer renews them
    }
    ASSERT_TRUE(eventually([&] { return !events("rejected").empty(); }));
    if (sender.joinable())
        sender.join();
    queue_text("after");
    ASSERT_TRUE(wait_for_text("after"));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(failed, "");
    EXPECT_TRUE(client->logged_in());
    EXPECT_FALSE(loop_done());
    ASSERT_EQ(events("rejected").size(), 1u);
    EXPECT_NE(events("rejected")[0]["reason"].get<std::string>().find("does not match"), std::string::npos);
    EXPECT_EQ(occurrences(err, "asked once more with the new ones"), 1u) << err;
    std::set<std::string> sent;
    for (const json& e : events("text"))
        EXPECT_TRUE(sent.insert(e["content"].get<std::string>()).second) << "sent twice: " << e.dump();
    if (on_its_way == "webwxuploadmedia")
        EXPECT_EQ(events("picture").size(), 1u);
    else
        EXPECT_EQ(sent.count(on_its_way == "webwxsendmsg" ? "路上" : "renewing"), 1u);
    std::filesystem::remove(picture);
}

INSTANTIATE_TEST_SUITE_P(Requests, TicketsRenewed,
                         ::testing::Values(RenewalCase{"HeldSynccheck", "synccheck", "webwxsendmsg"},
                                           RenewalCase{"SendOnItsWay", "webwxsendmsg", "webwxsync"},
                                           RenewalCase{"UploadOnItsWay", "webwxuploadmedia", "webwxsync"}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the handlers have not caught up (the queue full, a reply waiting
// for the limit, say), synccheck goes on: the end of the session is seen
// within a poll, not once the reply is done.
TEST_F(Floors, TheEndOfTheSessionIsSeenWhileTheQueueIsFull)
{
    WebClientSettings s = fast_settings();
    s.queued_messages_max = 2;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    struct Opens {
        std::shared_ptr<std::atomic<bool>> gate;
        ~Opens() { *gate = true; }
    } opens{gate};
    on_message = [gate](const ChatMessage& m) {
        while (m.Content == "m0" && !*gate)
            std::this_thread::sleep_for(5ms);
    };
    start_receiving(base_scenario(), s);
    queue_text("m0");
    ASSERT_TRUE(wait_for_text("m0"));
    for (int i = 1; i <= 4; ++i)
        queue_text("m" + std::to_string(i));
    std::this_thread::sleep_for(300ms);
    expect_rejections = true;
    sim->end_session(1101);
    EXPECT_TRUE(eventually([&] { return !client->logged_in(); }, 5s)) << "the end was not seen";
    *gate = true;
    ASSERT_TRUE(wait_until([&] { return loop_done(); }));
    ASSERT_TRUE(loop_failure());
    EXPECT_EQ(loop_failure()->code(), 1101);
}

// A stop leaves what was fetched and not yet answered, and says how much.
TEST_F(Floors, AStopSaysHowManyFetchedMessagesWereLeftUnanswered)
{
    WebClientSettings s = fast_settings();
    s.queued_messages_max = 3;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    on_message = [gate](const ChatMessage& m) {
        while (m.Content == "m0" && !*gate)
            std::this_thread::sleep_for(5ms);
    };
    start_receiving(base_scenario(), s);
    queue_text("m0");
    ASSERT_TRUE(wait_for_text("m0"));
    mark("synccheck");
    // All due at one moment: one answer holds the eight.
    for (int i = 1; i <= 8; ++i)
        sim->queue_message({{"FromUserName", kFriendA}, {"MsgType", 1}, {"Content", "m" + std::to_string(i)}}, 200);
    // The synccheck after the one answer of eight: they are in the queue.
    ASSERT_TRUE(eventually([&] { return marks("synccheck").size() >= 2; }));
    ::testing::internal::CaptureStderr();
    client->stop();
    *gate = true;
    stop_loop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("8 fetched messages were left unanswered"), std::string::npos) << err;
    EXPECT_EQ(contents(), std::vector<std::string>{"m0"});
}

}  // namespace
}  // namespace tavrin::webtest
