// Sends, friend additions and the lists, checked in the service's transcript.
#include <filesystem>
#include <fstream>
#include <random>


#include "files/digest.h"
#include "tests/chat/web/web_client_fixture.h"
#include "tests/support/file_rights.h"

namespace tavrin::webtest {
namespace {

// Hex MD5 of the bytes, compared with the "md5" that the service records for a received picture,
// so the tests check the content that arrived and not only its length.
std::string md5_hex(const std::string& data)
{
    return digest_hex(DigestKind::Md5, data);
}

class WebClientSends : public WebClientTest {
protected:
    // Writes a file of `bytes` pseudo-random bytes, seeded by the size, so each size gives the
    // same content on every run. The size is in the path, so two sizes in one test never share a
    // file. The path is kept for TearDown to remove.
    std::string picture(size_t bytes)
    {
        std::mt19937 rng(static_cast<unsigned>(bytes));
        std::string data(bytes, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        std::string path = state_path + "-" + std::to_string(bytes) + ".jpg";
        std::ofstream(path, std::ios::binary) << data;
        pictures_.push_back(path);
        return path;
    }
    // Removes the pictures before the base TearDown runs.
    void TearDown() override
    {
        for (const auto& p : pictures_)
            std::filesystem::remove(p);
        WebClientTest::TearDown();
    }
    std::vector<std::string> pictures_;
};

TEST_F(WebClientSends, TextGoesOutAsWritten)
{
    start();
    client->login(true);
    // Chinese text, brackets, a newline, tags and an entity: the service must record exactly this
    // string, so nothing is escaped or unescaped on the way out.
    const std::string text = "老张【张三】:你好！ 第一行\n第二行 <b>&amp;</b>";
    client->send_text(text, kFriendA);
    auto sent = events("text");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["to"], kFriendA);
    EXPECT_EQ(sent[0]["content"], text);
}

class PictureSize : public WebClientSends, public ::testing::WithParamInterface<size_t> {};

TEST_P(PictureSize, ArrivesWholeInChunksOf512KiB)
{
    start();
    client->login(true);
    // The file is read back so that the MD5 is taken from what is on disk, the same bytes the
    // client has to send.
    std::string path = picture(GetParam());
    std::string data;
    {
        std::ifstream in(path, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), {});
    }
    client->send_picture_file(path, kFriendA);
    auto sent = events("picture");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["to"], kFriendA);
    // The service's byte count must match the file's, so a lost or repeated chunk fails here even
    // before the MD5 check.
    EXPECT_EQ(sent[0]["bytes"], GetParam());
    EXPECT_EQ(sent[0]["md5"], md5_hex(data));
}

// One byte, just under and over one chunk, and three chunks with a short tail.
INSTANTIATE_TEST_SUITE_P(Sizes, PictureSize,
                         ::testing::Values(size_t{1}, size_t{512 * 1024}, size_t{512 * 1024 + 1},
                                           size_t{3 * 512 * 1024 - 7}));

// Whatever is wrong with the picture file, the send fails as a ChatError of
// its own (so the reply's text still goes) and at once (never blocked on a FIFO).
class UnreadablePicture : public WebClientSends, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnreadablePicture, FailsTheSendAtOnce)
{
    start();
    client->login(true);
    // For "missing" nothing is made at this path; each other value puts that kind of thing there.
    // A FIFO with no writer would block a plain open for reading, which the 10 s bound below
    // catches.
    const std::string path = state_path + "-picture.jpg";
    const std::string what = GetParam();
    if (what == "folder")
        std::filesystem::create_directory(path);
    else if (what == "fifo" && !testing::make_pipe(path))
        GTEST_SKIP() << "no pipes in this file system";
    else if (what == "empty")
        std::ofstream(path).close();
    const auto began = std::chrono::steady_clock::now();
    try {
        client->send_picture_file(path, kFriendA);
        ADD_FAILURE() << "the send went through";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.operation(), "send_picture_file");
    }
    // A send that blocked on the FIFO would hang far past this bound; a prompt failure stays well
    // under it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the file was waited for";
    EXPECT_TRUE(events("picture").empty());
    // remove_all covers both the folder and the plain files, and does nothing where nothing was
    // made.
    std::filesystem::remove_all(path);
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadablePicture, ::testing::Values("missing", "folder", "fifo", "empty"));

TEST_F(WebClientSends, RefusedSendRaisesWithTheOperationAndRet)
{
    start();
    client->login(true);
    // Set before the send, so that the fixture accepts the service's refusal of this request
    // instead of failing the test in TearDown.
    expect_rejections = true;
    try {
        client->send_text("to nobody", "@nobody000000000000000000000000000");
        FAIL();
    } catch (const ChatError& e) {
        EXPECT_EQ(e.operation(), "send_text");
        // A nonzero code is the service's own ret, which sets a refusal apart from a timeout (code
        // 0, below).
        EXPECT_NE(e.code(), 0);
    }
    EXPECT_TRUE(client->logged_in());  // a refused request does not end the session
}

TEST_F(WebClientSends, BefriendAcceptsThePendingRequestWithItsTicket)
{
    start();
    // The handler runs on the dispatch thread and records the message only after befriend has
    // returned. Waiting for that record therefore also waits for the verify request.
    client->register_handler({MessageKind::FRIENDS}, std::nullopt, [&](const ChatMessage& m) {
        client->befriend(m.Text.UserName);
        record("default", m);
    });
    client->login(true);
    run_loop();
    // Type 37 from "fmessage" is a friend request. Its RecommendInfo carries the requester and the
    // ticket that the accepting verify must send back.
    sim->queue_message({{"MsgId", "401"}, {"FromUserName", "fmessage"}, {"ToUserName", kOwn}, {"MsgType", 37},
                        {"RecommendInfo", {{"UserName", kRequester}, {"NickName", "新朋友"}, {"Ticket", "v2_abc@stranger"}}}});
    ASSERT_TRUE(wait_until([&] { return !deliveries().empty(); }));
    auto verify = events("verify");
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(verify[0]["user"], kRequester);
    // Opcode 3 accepts a pending request with its ticket; a request made without one goes out as
    // opcode 2 (next test).
    EXPECT_EQ(verify[0]["opcode"], 3);
    EXPECT_EQ(verify[0]["ticket"], "v2_abc@stranger");
    // A friend from then on.
    auto found = client->find_friend(kRequester);
    ASSERT_TRUE(found);
    bool listed = false;
    for (const Contact& c : client->friend_list(false))
        listed = listed || c.UserName == kRequester;
    EXPECT_TRUE(listed);
}

TEST_F(WebClientSends, BefriendWithoutARequestSendsOne)
{
    start();
    client->login(true);
    client->befriend(kMemberM);
    auto verify = events("verify");
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(verify[0]["user"], kMemberM);
    EXPECT_EQ(verify[0]["opcode"], 2);
    EXPECT_EQ(verify[0]["ticket"], "");
}

TEST_F(WebClientSends, ListsBeginWithTheOwnRecord)
{
    start();
    client->login(true);
    auto friends = client->friend_list(true);
    // Own record, then the two friends of the base scenario. The official account and the group
    // are left out of the friend list.
    ASSERT_EQ(friends.size(), 3u);
    EXPECT_EQ(friends[0].UserName, kOwn);
    EXPECT_EQ(friends[0].NickName, "本人");
    EXPECT_EQ(friends[1].UserName, kFriendA);
    EXPECT_EQ(friends[1].RemarkName, "老张");
    EXPECT_EQ(friends[2].NickName, "李四\U0001F525");  // emoji markup becomes the character
    auto groups = client->group_chat_list();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].UserName, kOwn);
    EXPECT_EQ(groups[1].UserName, kGroup);
    EXPECT_EQ(groups[1].NickName, "群一");
    EXPECT_EQ(client->find_friend(kOwn)->NickName, "本人");
    EXPECT_FALSE(client->find_friend(kOfficial));
    EXPECT_FALSE(client->find_friend(kGroup));
}

TEST_F(WebClientSends, FriendListPagesThroughTheWholeContactList)
{
    json sc = base_scenario();
    // Each name is "@pg" and 29 zero-padded digits. The list must come back as own plus the base's
    // two friends plus all 2100, in this order, so index 3 is the first added.
    for (int i = 0; i < 2100; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "@pg%029d", i);
        sc["contacts"].push_back({{"UserName", name}, {"NickName", "p" + std::to_string(i)}});
    }
    start(sc);
    client->login(true);
    auto friends = client->friend_list(true);
    ASSERT_EQ(friends.size(), 1u + 2u + 2100u);
    EXPECT_EQ(friends[3].NickName, "p0");
    EXPECT_EQ(friends.back().NickName, "p2099");
}

TEST_F(WebClientSends, RefreshFetchesAgainAndPlainListDoesNot)
{
    start();
    client->login(true);
    // The fault carries no count. The last refresh below succeeds, so the fault here answers only
    // one request.
    sim->inject_fault({{"path", "webwxgetcontact"}, {"answer", "http_500"}});
    // No request goes out, so the fault is not touched and the list held since login is returned.
    EXPECT_EQ(client->friend_list(false).size(), 3u);  // answered from what the client holds
    try {
        client->friend_list(true);
        FAIL() << "refresh did not ask the service";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.operation(), "friend_list");
    }
    EXPECT_EQ(client->friend_list(true).size(), 3u);
}

TEST_F(WebClientSends, TimeoutsEndASlowRequest)
{
    WebClientSettings s = fast_settings();
    // A 300 ms limit against a 1500 ms delay: the request must end with a ChatError of code 0,
    // since no ret came back.
    s.request_timeout = 300ms;
    start(base_scenario(), s);
    client->login(true);
    sim->inject_fault({{"path", "webwxsendmsg"}, {"answer", "delay"}, {"delay_ms", 1500}});
    try {
        client->send_text("slow", kFriendA);
        FAIL();
    } catch (const ChatError& e) {
        EXPECT_EQ(e.operation(), "send_text");
        EXPECT_EQ(e.code(), 0);
    }
}

TEST_F(WebClientSends, GuiAndDispatchThreadsUseTheClientAtOnce)
{
    start();
    // Runs on the dispatch thread, using the client while the test body uses it from this thread.
    client->register_handler({MessageKind::TEXT}, std::nullopt, [&](const ChatMessage& m) {
        client->find_friend(m.FromUserName);
        client->send_text("re: " + m.Content, m.FromUserName);
        record("default", m);
    });
    client->login(true);
    run_loop();
    for (int i = 0; i < 10; ++i)
        queue_text("q" + std::to_string(i));
    for (int i = 0; i < 10; ++i) {  // a broadcast on the GUI thread meanwhile
        // Already logged in, so each call reuses the session. Every third round refreshes the list
        // from the service.
        client->login(true);
        auto friends = client->friend_list(i % 3 == 0);
        for (size_t f = 1; f < friends.size(); ++f)
            client->send_text("broadcast", friends[f].UserName);
        client->group_chat_list();
    }
    ASSERT_TRUE(wait_for_text("q9"));
    // Ten replies plus ten rounds of two friends each (own record skipped from index 1): 10 + 20.
    EXPECT_EQ(events("text").size(), 10u + 20u);
}

}  // namespace
}  // namespace tavrin::webtest
