// A fresh login against the simulated service when a kept state is there:
// the phone asked first (a push login), the QR login in the same prompt when
// that fails, a cancel that ends the login at once wherever it stands, the
// login's poll kept to its pace, and an early logout told apart.

#include <filesystem>

#include "chat/web/kept_login_state.h"
#include "tests/chat/web/web_client_fixture.h"
#include "tests/support/file_rights.h"

namespace tavrin::webtest {
namespace {

using Clock = std::chrono::steady_clock;

ChatError login_failure(WebChatClient& c)
{
    try {
        c.login(true);
    } catch (const ChatError& e) {
        return e;
    }
    ADD_FAILURE() << "the login went through";
    return ChatError("none", 0, "");
}

std::vector<std::string> hows(const std::vector<json>& logins)
{
    std::vector<std::string> out;
    for (const json& e : logins)
        out.push_back(e.value("how", ""));
    return out;
}

class PushLoginTest : public WebClientTest {
protected:
    // A first run logs in with a code; while the program is not running,
    // the service ends that session. The next start's kept login is refused.
    void first_run_then_session_ended(const json& scenario, WebClientSettings settings = fast_settings())
    {
        start(scenario, settings);
        prompt.on_code = [this](int) { sim->confirm_scan(); };
        client->login(true);
        ASSERT_EQ(prompt.codes().size(), 1u);
        first_sid_ = web::load_kept_login_state(state_path)->sid;
        first_steps_ = prompt.steps().size();
        client.reset();
        sim->end_session(1101);
        expect_rejections = true;  // the ended session's requests are refused, as they should be
        client = make_client(settings);
    }

    std::string first_sid_;
    size_t first_steps_ = 0;
};

TEST_F(PushLoginTest, AKeptLoginRefusedThenThePhoneConfirmsWithoutACode)
{
    json sc = base_scenario();
    sc["login"]["push"] = "confirm";
    first_run_then_session_ended(sc);
    ASSERT_TRUE(web::load_kept_login_state(state_path)->can_push());

    RecordingPrompt second;
    client = std::make_unique<WebChatClient>(sim->origin(), second, state_path, fast_settings());
    client->login(true);
    EXPECT_TRUE(client->logged_in());
    EXPECT_EQ(second.presents(), 1);
    EXPECT_TRUE(second.codes().empty()) << "no code to scan";
    EXPECT_EQ(second.steps(), (std::vector<std::string>{"phone", "loading"}));
    EXPECT_EQ(hows(events("login")), (std::vector<std::string>{"qr", "push"}));
    EXPECT_EQ(events("login").back()["mode"], "desktop");
    ASSERT_EQ(events("push").size(), 1u);
    EXPECT_EQ(events("push")[0]["answer"], "offered");
    for (const json& r : sim->login_requests()) {
        if (r["endpoint"] == "webwxpushloginurl") {
            EXPECT_EQ(r["mode"], "desktop");
        }
    }

    // The kept state is the new session's, owner-only as ever.
    auto kept = web::load_kept_login_state(state_path);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(testing::is_owner_only(state_path));
    EXPECT_TRUE(kept->has_session());
    EXPECT_NE(kept->sid, first_sid_);
    EXPECT_EQ(kept->user_name, kOwn);
    client.reset();
}

// The push does not go through: the QR login follows at once, in the same
// prompt. A refused push (a push not offered is answered as one) drops the
// kept state; an expired or unconfirmed one keeps it for next time.
struct NoPushCase {
    const char* name;
    json login;                // the scenario's login part
    bool told_the_phone;       // the prompt said to confirm on the phone first
    bool kept_while_scanning;  // the push state is still on disk while the code shows
};

void PrintTo(const NoPushCase& c, std::ostream* os) { *os << c.name; }

class PushFallsBack : public PushLoginTest, public ::testing::WithParamInterface<NoPushCase> {};

TEST_P(PushFallsBack, ToTheQrLoginInTheSamePrompt)
{
    const NoPushCase& c = GetParam();
    json sc = base_scenario();
    sc["login"] = c.login;
    WebClientSettings settings = fast_settings();
    settings.push_login_patience = 1500ms;
    first_run_then_session_ended(sc, settings);

    std::optional<bool> kept_at_code;
    prompt.on_code = [&](int) {
        auto kept = web::load_kept_login_state(state_path);
        kept_at_code = kept.has_value() && kept->can_push();
        sim->confirm_scan();
    };
    const int presents_before = prompt.presents();
    client->login(true);
    EXPECT_TRUE(client->logged_in());
    EXPECT_EQ(prompt.presents(), presents_before + 1) << "one prompt, no second click";
    EXPECT_EQ(prompt.codes().size(), 2u);
    std::vector<std::string> steps = prompt.steps();
    std::vector<std::string> second_login(steps.begin() + static_cast<long>(first_steps_), steps.end());
    EXPECT_EQ(second_login, c.told_the_phone ? (std::vector<std::string>{"phone", "code", "loading"})
                                             : (std::vector<std::string>{"code", "loading"}));
    ASSERT_TRUE(kept_at_code);
    EXPECT_EQ(*kept_at_code, c.kept_while_scanning);
    EXPECT_EQ(hows(events("login")), (std::vector<std::string>{"qr", "qr"}));
    EXPECT_TRUE(web::load_kept_login_state(state_path)->has_session());
}

INSTANTIATE_TEST_SUITE_P(
    Phones, PushFallsBack,
    ::testing::Values(
        NoPushCase{"refused", {{"push", "refuse"}, {"hold_ms", 300}}, false, false},
        NoPushCase{"not_offered", {{"hold_ms", 300}}, false, false},
        NoPushCase{"expired", {{"push", "confirm"}, {"confirm_after_ms", 60000}, {"qr_expire_ms", 300}, {"hold_ms", 200}},
                   true, true},
        NoPushCase{"not_confirmed_in_time", {{"push", "confirm"}, {"confirm_after_ms", 60000}, {"hold_ms", 300}},
                   true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PushLoginTest, CancelWhileThePhoneIsAskedEndsTheLoginAtOnce)
{
    json sc = base_scenario();
    sc["login"] = {{"push", "confirm"}, {"hold_ms", 20000}};  // the phone never confirms; each poll is held long
    WebClientSettings settings = fast_settings();
    settings.long_poll_timeout = 35s;
    first_run_then_session_ended(sc, settings);
    std::atomic<Clock::time_point> cancelled_at{};
    prompt.on_phone = [&] {
        std::thread([&] {
            std::this_thread::sleep_for(300ms);
            cancelled_at = Clock::now();
            prompt.cancel = true;
        }).detach();
    };
    ChatError e = login_failure(*client);
    const auto returned_at = Clock::now();
    EXPECT_EQ(e.cause(), FailureCause::Cancelled) << e.what();
    EXPECT_LT(returned_at - cancelled_at.load(), 10s) << "the wait ran on";
    EXPECT_EQ(prompt.codes().size(), 1u) << "no QR code after a cancel";
    EXPECT_FALSE(client->logged_in());
    EXPECT_TRUE(web::load_kept_login_state(state_path)->can_push()) << "kept for the next try";
}

// 取消 while the session starts: the contact list's pages or the groups'
// member batches being fetched. The login ends at once, nothing goes live,
// and the prompt may be asked again at once.
class CancelWhileLoading : public WebClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CancelWhileLoading, EndsTheLoginAtOnce)
{
    json sc = base_scenario();
    sc["faults"] = {{"requests", json::array({{{"path", GetParam()}, {"answer", "delay"}, {"delay_ms", 20000}}})}};
    WebClientSettings settings = fast_settings();
    settings.request_timeout = 30s;  // as the program has it
    start(sc, settings);
    std::atomic<Clock::time_point> cancelled_at{};
    std::thread user;
    prompt.on_loading = [&] {
        user = std::thread([&] {
            std::this_thread::sleep_for(500ms);
            cancelled_at = Clock::now();
            prompt.cancel = true;
        });
    };
    ChatError e = login_failure(*client);
    const auto returned_at = Clock::now();
    user.join();
    EXPECT_EQ(e.cause(), FailureCause::Cancelled) << e.what();
    EXPECT_LT(returned_at - cancelled_at.load(), 10s) << "the wait ran on";
    EXPECT_FALSE(client->logged_in());

    prompt.cancel = false;
    prompt.on_loading = nullptr;
    client->login(true);  // the next click logs in
    EXPECT_TRUE(client->logged_in());
}

INSTANTIATE_TEST_SUITE_P(Steps, CancelWhileLoading, ::testing::Values("webwxgetcontact", "webwxbatchgetcontact"));

TEST_F(WebClientTest, TheLoginPollKeepsItsPaceWhenTheServiceAnswersAtOnce)
{
    json sc = base_scenario();
    sc["login"] = {{"hold_ms", 0}};  // 408 at once, until the phone scans
    start(sc);
    std::thread phone;
    prompt.on_code = [&](int) {
        phone = std::thread([this] {
            std::this_thread::sleep_for(3500ms);
            sim->confirm_scan();
        });
    };
    client->login(true);  // confirmed late, and still logged in
    phone.join();
    EXPECT_TRUE(client->logged_in());
    size_t polls = 0;
    for (const json& r : sim->login_requests())
        polls += r["endpoint"] == "login";
    EXPECT_GE(polls, 3u);
    EXPECT_LE(polls, 6u) << "a second apart at least";
}

// The service ends a session right after a fresh login (1102 at the first
// synccheck): the failure says so. Past the first minute (a setting here)
// the same code is an ordinary end, and so is a login elsewhere at any time.
struct EarlyCase {
    const char* name;
    int code;
    std::chrono::milliseconds window;
    std::chrono::milliseconds wait;
    bool right_after_login;
};

void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }

class EarlyLogout : public WebClientTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyLogout, IsToldApartFromALaterEnd)
{
    WebClientSettings settings = fast_settings();
    settings.early_logout_window = GetParam().window;
    start_receiving(base_scenario(), settings);
    std::this_thread::sleep_for(GetParam().wait);
    sim->end_session(GetParam().code);
    expect_rejections = true;
    ASSERT_TRUE(wait_until([&] { return loop_done(); }));
    ASSERT_TRUE(loop_failure());
    EXPECT_EQ(loop_failure()->cause(), FailureCause::SessionEnded);
    EXPECT_EQ(loop_failure()->code(), GetParam().code);
    EXPECT_EQ(loop_failure()->right_after_login(), GetParam().right_after_login);
    // Every operation after it says the same.
    try {
        client->send_text("x", kFriendA);
        ADD_FAILURE() << "a send after the end of the session went through";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.right_after_login(), GetParam().right_after_login);
    }
}

INSTANTIATE_TEST_SUITE_P(Times, EarlyLogout,
                         ::testing::Values(EarlyCase{"right_after_the_login", 1102, 60s, 0ms, true},
                                           EarlyCase{"past_the_first_minute", 1102, 300ms, 600ms, false},
                                           EarlyCase{"logged_in_elsewhere", 1101, 60s, 0ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebClientTest, AKeptLoginEndedAtOnceIsNoEarlyLogout)
{
    json sc = base_scenario();
    sc["login"]["honour_kept_state"] = true;
    start(sc);
    client->login(true);
    client.reset();
    client = make_client();
    register_all(*client);
    client->login(true);  // the kept login: no fresh one
    run_loop();
    sim->end_session(1102);
    expect_rejections = true;
    ASSERT_TRUE(wait_until([&] { return loop_done(); }));
    ASSERT_TRUE(loop_failure());
    EXPECT_FALSE(loop_failure()->right_after_login());
}

}  // namespace
}  // namespace tavrin::webtest
