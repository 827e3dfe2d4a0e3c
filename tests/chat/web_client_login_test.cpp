// Logging in against the simulated service: fresh, kept, refused, renewed,
// cancelled, and shared by two callers.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "chat/kept_login_state.h"
#include "tests/chat/web_client_fixture.h"

namespace tavrin::webtest {
namespace {

// Counts events whose "how" equals `how`. An event without "how" reads as "" and is not counted.
// Each comparison adds 0 or 1.
size_t count_events(const std::vector<json>& events, const std::string& how)
{
    size_t n = 0;
    for (const json& e : events)
        n += e.value("how", "") == how;
    return n;
}

TEST_F(WebClientTest, FreshLoginShowsOneCodeAndKeepsTheStateOwnerOnly)
{
    start();
    client->login(true);
    EXPECT_TRUE(client->logged_in());
    EXPECT_EQ(prompt.presents(), 1);
    ASSERT_EQ(prompt.codes().size(), 1u);
    // rfind at position 0 is a prefix test: the code must be a link under the service's origin and
    // "/l/".
    EXPECT_EQ(prompt.codes()[0].rfind(sim->origin() + "/l/", 0), 0u) << prompt.codes()[0];
    EXPECT_EQ(count_events(events("login"), "qr"), 1u);

    struct stat info {};
    ASSERT_EQ(::stat(state_path.c_str(), &info), 0);
    // The mask keeps only the permission bits, so the kept state must be readable and writable by
    // its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto kept = web::load_kept_login_state(state_path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->session_origin, sim->origin());
    EXPECT_EQ(kept->user_name, kOwn);

    // A live login is reused at once: no second code, no second init.
    client->login(true);
    EXPECT_EQ(prompt.codes().size(), 1u);
    EXPECT_EQ(events("login").size(), 1u);
}

TEST_F(WebClientTest, ScannedCodeIsReportedOnceBeforeTheConfirmation)
{
    json sc = base_scenario();
    // Scanned at 100 ms, confirmed at 700 ms, with polls held 300 ms: more than one poll sees the
    // scanned code, yet scans() must be 1.
    sc["login"] = {{"scan_after_ms", 100}, {"confirm_after_ms", 700}, {"hold_ms", 300}};
    start(sc);
    client->login(true);
    EXPECT_EQ(prompt.scans(), 1);
    EXPECT_EQ(prompt.codes().size(), 1u);
}

TEST_F(WebClientTest, ExpiredCodeIsReplacedByANewOne)
{
    json sc = base_scenario();
    sc["login"] = {{"qr_expire_ms", 300}, {"hold_ms", 200}};
    start(sc);
    // The n-th code shown. Only the second is confirmed, so the first must expire after 300 ms and
    // be replaced.
    prompt.on_code = [this](int n) {
        if (n == 2)
            sim->confirm_scan();  // the phone scans the second code
    };
    client->login(true);
    auto codes = prompt.codes();
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_NE(codes[0], codes[1]);
    // Both codes go to the one prompt that was presented once.
    EXPECT_EQ(prompt.presents(), 1);
}

TEST_F(WebClientTest, RefusedLoginFailsWithTheServicesMessage)
{
    json sc = base_scenario();
    // The refusal's ret and message must both reach the ChatError.
    sc["login"]["refuse"] = {{"ret", 1203}, {"message", "为了你的帐号安全，此微信号不能登录网页微信。"}};
    start(sc);
    expect_rejections = true;
    try {
        client->login(true);
        FAIL() << "the login went through";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.operation(), "login");
        EXPECT_EQ(e.code(), 1203);
        EXPECT_NE(std::string(e.what()).find("为了你的帐号安全，此微信号不能登录网页微信。"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(client->logged_in());
    // A refused login writes no kept state, and the client stays logged out, so a send fails.
    EXPECT_FALSE(std::filesystem::exists(state_path));
    EXPECT_THROW(client->send_text("x", kFriendA), ChatError);
}

TEST_F(WebClientTest, CancelledPromptFailsTheLoginWithoutWaitingOutThePoll)
{
    json sc = base_scenario();
    sc["login"] = {{"hold_ms", 20000}};  // never scanned; each poll would hang 20 s
    start(sc);
    prompt.on_code = [this](int) {
        // Detached so that the cancel arrives 200 ms after the code while login is still waiting.
        std::thread([this] {
            std::this_thread::sleep_for(200ms);
            prompt.cancel = true;
        }).detach();
    };
    auto began = std::chrono::steady_clock::now();
    try {
        client->login(true);
        FAIL() << "the login went through";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.operation(), "login");
        EXPECT_NE(std::string(e.what()).find("cancelled"), std::string::npos) << e.what();
    }
    // Well under the 20 s hold, so the cancel must end a poll that is still in progress.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(client->logged_in());
}

TEST_F(WebClientTest, TwoCallersAtOnceShareOneLogin)
{
    json sc = base_scenario();
    sc["login"] = {{"scan_after_ms", 100}, {"confirm_after_ms", 600}, {"hold_ms", 300}};
    start(sc);
    std::atomic<int> done{0};
    // Both threads log in at once; one prompt, one code and one login event show that they shared
    // the attempt.
    std::thread gui([&] { client->login(true); ++done; });
    std::thread dispatch([&] { client->login(true); ++done; });
    gui.join();
    dispatch.join();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(prompt.presents(), 1);
    EXPECT_EQ(prompt.codes().size(), 1u);
    EXPECT_EQ(events("login").size(), 1u);
}

TEST_F(WebClientTest, SecondCallerSharesTheFirstCallersFailure)
{
    json sc = base_scenario();
    sc["login"] = {{"hold_ms", 300}};  // never confirmed
    start(sc);
    // Cancels 500 ms after the code. Both callers must fail, and only one code may be shown, so
    // the second caller waits on the first caller's attempt instead of starting its own.
    prompt.on_code = [this](int) {
        std::thread([this] {
            std::this_thread::sleep_for(500ms);
            prompt.cancel = true;
        }).detach();
    };
    std::atomic<int> failed{0};
    auto attempt = [&] {
        try {
            client->login(true);
        } catch (const ChatError&) {
            ++failed;
        }
    };
    std::thread a(attempt), b(attempt);
    a.join();
    b.join();
    EXPECT_EQ(failed, 2);
    EXPECT_EQ(prompt.codes().size(), 1u);  // never a second code
}

TEST_F(WebClientTest, KeptStateLogsInWithoutACode)
{
    json sc = base_scenario();
    sc["login"]["honour_kept_state"] = true;
    start(sc);
    client->login(true);
    ASSERT_EQ(prompt.codes().size(), 1u);
    client.reset();  // the program ends

    RecordingPrompt second;
    // A new client with a fresh prompt on the same kept state; with honour_kept_state the service
    // accepts it, so no code is shown.
    client = std::make_unique<WebChatClient>(sim->origin(), second, state_path, fast_settings());
    client->login(true);
    EXPECT_EQ(second.presents(), 0);
    EXPECT_TRUE(second.codes().empty());
    EXPECT_EQ(count_events(events("login"), "kept"), 1u);
    EXPECT_EQ(client->friend_list(false).front().UserName, kOwn);
    client.reset();
}

TEST_F(WebClientTest, StaleKeptStateIsDiscardedForAFreshLogin)
{
    start();
    client->login(true);
    client.reset();
    auto kept = web::load_kept_login_state(state_path);
    ASSERT_TRUE(kept);
    // Spoils only the sid, so the state still loads but its init is refused.
    kept->sid = "+stale";
    web::save_kept_login_state(state_path, *kept);
    expect_rejections = true;  // the stale init is refused, as it should be

    client = make_client();
    client->login(true);
    // Both codes are counted in the fixture's prompt, the first client's and the new one's. The
    // fresh login also rewrites the kept state.
    EXPECT_EQ(prompt.codes().size(), 2u);
    EXPECT_EQ(web::load_kept_login_state(state_path)->sid != "+stale", true);
}

TEST_F(WebClientTest, CorruptKeptStateCountsAsNone)
{
    start();
    {
        std::ofstream out(state_path);
        // Truncated JSON, which must count as no kept state rather than fail the login.
        out << "{\"format\":1,\"sid\":";
    }
    client->login(true);
    EXPECT_EQ(prompt.codes().size(), 1u);
    EXPECT_TRUE(web::load_kept_login_state(state_path));  // replaced by a sound one
}

TEST_F(WebClientTest, KeptStateForAnotherOriginIsNotUsed)
{
    start();
    // State for another origin, which the client must ignore and then overwrite with its own
    // origin's.
    web::KeptLoginState foreign{"https://wx2.qq.com", "1", "s", "k", "p", "e123456789012345", kOwn, {}};
    web::save_kept_login_state(state_path, foreign);
    client->login(true);
    EXPECT_EQ(prompt.codes().size(), 1u);
    EXPECT_EQ(web::load_kept_login_state(state_path)->session_origin, sim->origin());
}

TEST_F(WebClientTest, LoginFailsWithTheOperationWhenTheServiceFails)
{
    start();
    sim->inject_fault({{"path", "jslogin"}, {"answer", "http_500"}});
    try {
        client->login(true);
        FAIL() << "the login went through";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.operation(), "login");
        EXPECT_NE(std::string(e.what()).find("500"), std::string::npos) << e.what();
    }
    // The fault answers only one request, so a second login succeeds, and an earlier failure
    // leaves the client able to try again.
    client->login(true);  // the user clicks again
    EXPECT_TRUE(client->logged_in());
}

}  // namespace
}  // namespace tavrin::webtest
