// The kept login follows the session: new cookies from any answer and a new
// SKey replace it, so that a restart uses what the service last gave; the
// file is not written again while nothing it holds changed, and a state that
// cannot be written is told.

#include <filesystem>

#include "chat/web/kept_login_state.h"
#include "tests/chat/web/web_client_fixture.h"
#include "tests/support/file_rights.h"

namespace tavrin::webtest {
namespace {

std::string cookie_value(const web::KeptLoginState& state, const std::string& name)
{
    for (const std::string& line : state.cookies) {
        const auto tab = line.rfind('\t');
        const auto before = line.rfind('\t', tab - 1);
        if (tab != std::string::npos && before != std::string::npos && line.substr(before + 1, tab - before - 1) == name)
            return line.substr(tab + 1);
    }
    return "";
}

std::string inode_of(const std::string& path)
{
    return testing::file_identity(path);
}

std::vector<std::string> hows(const std::vector<json>& logins)
{
    std::vector<std::string> out;
    for (const json& e : logins)
        out.push_back(e.value("how", ""));
    return out;
}

TEST_F(WebClientTest, CookiesThatAWebwxsyncSetsAreKeptAndUsedAfterARestart)
{
    start_receiving();
    const auto first = web::load_kept_login_state(state_path);
    ASSERT_TRUE(first);
    const std::string written = inode_of(state_path);

    // Answers that set nothing new leave the file alone.
    queue_text("one");
    ASSERT_TRUE(wait_for_text("one"));
    client->send_text("reply", kFriendA);
    EXPECT_EQ(inode_of(state_path), written) << "rewritten without a change";

    sim->renew_tickets("webwxsync");
    queue_text("two");
    ASSERT_TRUE(wait_for_text("two"));
    // New cookies alone wait for their minute; the session goes on with them.
    client->send_text("after the renewal", kFriendA);
    EXPECT_EQ(inode_of(state_path), written) << "rewritten for new cookies alone within the minute";
    // A stop writes what waits, and the next start uses it.
    stop_loop();
    auto renewed = web::load_kept_login_state(state_path);
    ASSERT_TRUE(renewed);
    EXPECT_NE(cookie_value(*renewed, "webwx_data_ticket"), cookie_value(*first, "webwx_data_ticket"));
    EXPECT_NE(cookie_value(*renewed, "webwx_auth_ticket"), cookie_value(*first, "webwx_auth_ticket"));
    EXPECT_FALSE(cookie_value(*renewed, "webwx_auth_ticket").empty());
    EXPECT_EQ(renewed->sid, first->sid);
    client.reset();
    client = make_client();
    client->login(true);
    EXPECT_EQ(prompt.codes().size(), 1u) << "a restart needed a new code";
    EXPECT_EQ(hows(events("login")), (std::vector<std::string>{"qr", "kept"}));
}

TEST_F(WebClientTest, ANewSkeyFromWebwxinitIsKept)
{
    start();
    client->login(true);
    const auto first = web::load_kept_login_state(state_path);
    client.reset();

    sim->renew_tickets("webwxinit");
    client = make_client();
    client->login(true);  // the kept login: its webwxinit hands out a new SKey
    ASSERT_EQ(events("renewed").size(), 1u);
    const auto renewed = web::load_kept_login_state(state_path);
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->skey, first->skey);
    client->send_text("with the new key", kFriendA);
    client.reset();

    client = make_client();
    client->login(true);
    EXPECT_EQ(prompt.codes().size(), 1u);
    EXPECT_EQ(hows(events("login")), (std::vector<std::string>{"qr", "kept", "kept"}));
}

class KeptNotices : public ClientNotices {
public:
    void login_not_kept(FileProblem) override { ++told; }
    std::atomic<int> told{0};
};

// Every change tried (no minute's wait here), the folder unwritable: told
// once, on standard error and to the notices, however often it changes.
TEST_F(WebClientTest, ARenewalThatCannotBeWrittenIsToldOnce)
{
    WebClientSettings s = fast_settings();
    s.kept_cookies_every = 0ms;
    start_receiving(base_scenario(), s);
    KeptNotices notices;
    client->set_notices(&notices);
    // The working folder is gone: nothing can be written there any more.
    std::filesystem::remove_all(std::filesystem::path(state_path).parent_path());
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        sim->renew_tickets("webwxsync");
        queue_text("renewing " + std::to_string(i));
        ASSERT_TRUE(wait_for_text("renewing " + std::to_string(i)));
        ASSERT_TRUE(eventually([&] { return events("renewed").size() == static_cast<size_t>(i + 1); }));
    }
    // The session itself goes on.
    client->send_text("still here", kFriendA);
    const std::string err = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = err.find("could not be kept"); at != std::string::npos; at = err.find("could not be kept", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_EQ(notices.told, 1);
    client->set_notices(nullptr);
}

}  // namespace
}  // namespace tavrin::webtest
