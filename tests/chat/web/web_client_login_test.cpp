// Logging in against the simulated service: fresh, kept, refused, renewed,
// cancelled, and shared by two callers; desktop mode and its fallback to web
// mode; a kept login that survives a service out of reach.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "chat/web/kept_login_state.h"
#include "tests/chat/web/web_client_fixture.h"
#include "tests/support/file_rights.h"

namespace tavrin::webtest {
namespace {

// Counts the events whose "how" field equals how; an event without "how" reads as empty, so it can
// never match "qr" or "kept". For example, events with how "qr", "kept", "qr" give 2 for "qr".
size_t count_events(const std::vector<json>& events, const std::string& how)
{
    size_t n = 0;
    for (const json& e : events)
        n += e.value("how", "") == how;
    return n;
}

// Compared whole with ChatError::detail() in the refused mode case, so it must match the service's
// refusal text character for character, not just contain it.
const std::string kRefusedInWebMode =
    "为了你的帐号安全，此微信号不能登录网页微信。你可以使用Windows微信或Mac微信在电脑端登录。";

// The login page requests as the service took them: "mode ret" each.
std::vector<std::string> login_pages(const sim::SimulatedService& service)
{
    // Only webwxnewloginpage requests are kept, in the order login_requests() returns them;
    // jslogin and polls are skipped. A refused desktop try followed by an accepted web try gives
    // {"desktop 1203", "web 0"}.
    std::vector<std::string> out;
    for (const json& r : service.login_requests())
        if (r["endpoint"] == "webwxnewloginpage")
            out.push_back(r["mode"].get<std::string>() + " " + std::to_string(r["ret"].get<int>()));
    return out;
}

int port_of(const std::string& origin)
{
    return std::stoi(origin.substr(origin.rfind(':') + 1));
}

// Runs one login that is expected to fail and hands back its ChatError. If the login goes through,
// it records a non-fatal failure and returns an error with operation "none" and code 0, so the
// caller's later checks fail instead of the test stopping here.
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

TEST_F(WebClientTest, FreshLoginShowsOneCodeAndKeepsTheStateOwnerOnly)
{
    start();
    client->login(true);
    EXPECT_TRUE(client->logged_in());
    EXPECT_EQ(prompt.presents(), 1);
    ASSERT_EQ(prompt.codes().size(), 1u);
    // rfind with position 0 is a starts-with check: the code must be a link under the service's
    // own origin with the path /l/.
    EXPECT_EQ(prompt.codes()[0].rfind(sim->origin() + "/l/", 0), 0u) << prompt.codes()[0];
    EXPECT_EQ(count_events(events("login"), "qr"), 1u);

    // The kept state holds the session's keys, so it must be readable by its owner only.
    EXPECT_TRUE(testing::is_owner_only(state_path));
    auto kept = web::load_kept_login_state(state_path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->session_origin, sim->origin());
    EXPECT_EQ(kept->user_name, kOwn);

    // A live login is reused at once: no second code, no second init.
    client->login(true);
    // If init had run again, events("login") would have grown past one.
    EXPECT_EQ(prompt.codes().size(), 1u);
    EXPECT_EQ(events("login").size(), 1u);
}

TEST_F(WebClientTest, ScannedCodeIsReportedOnceBeforeTheConfirmation)
{
    json sc = base_scenario();
    // The scan lands at 100 ms and the confirmation at 700 ms, with each poll held 300 ms, so more
    // than one poll can see the scanned state; scans() == 1 shows that it is reported once all the
    // same.
    sc["login"] = {{"scan_after_ms", 100}, {"confirm_after_ms", 700}, {"hold_ms", 300}};
    start(sc);
    client->login(true);
    EXPECT_EQ(prompt.scans(), 1);
    EXPECT_EQ(prompt.codes().size(), 1u);
}

TEST_F(WebClientTest, ExpiredCodeIsReplacedByANewOne)
{
    json sc = base_scenario();
    // The code expires after 300 ms and nobody scans it, so the client must fetch and show a
    // second one.
    sc["login"] = {{"qr_expire_ms", 300}, {"hold_ms", 200}};
    start(sc);
    // on_code gets the running number of each code shown; only the second one is confirmed, so a
    // login on the first would fail the count below.
    prompt.on_code = [this](int n) {
        if (n == 2)
            sim->confirm_scan();  // the phone scans the second code
    };
    client->login(true);
    auto codes = prompt.codes();
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_NE(codes[0], codes[1]);
    // The new code goes into the prompt that is already open; it is not opened a second time.
    EXPECT_EQ(prompt.presents(), 1);
}

TEST_F(WebClientTest, RefusedLoginFailsWithTheServicesMessage)
{
    json sc = base_scenario();
    sc["login"]["refuse"] = {{"ret", 1203}, {"message", "为了你的帐号安全，此微信号不能登录网页微信。"}};
    start(sc);
    // Marks the refused request as expected, so the fixture does not count it against the test.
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
    // A refused login must leave no kept state behind, and sending afterwards must fail rather
    // than act on half a session.
    EXPECT_FALSE(std::filesystem::exists(state_path));
    EXPECT_THROW(client->send_text("x", kFriendA), ChatError);
}

TEST_F(WebClientTest, CancelledPromptFailsTheLoginWithoutWaitingOutThePoll)
{
    json sc = base_scenario();
    sc["login"] = {{"hold_ms", 20000}};  // never scanned; each poll would hang 20 s
    start(sc);
    prompt.on_code = [this](int) {
        // Detached so that on_code returns at once and the client goes on polling; the cancel then
        // arrives in the middle of a 20 s hold.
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
    // 10 s is half of one hold, so passing this shows the poll was cut short rather than waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the poll ran on";
    EXPECT_FALSE(client->logged_in());
}

TEST_F(WebClientTest, TwoCallersAtOnceShareOneLogin)
{
    json sc = base_scenario();
    sc["login"] = {{"scan_after_ms", 100}, {"confirm_after_ms", 600}, {"hold_ms", 300}};
    start(sc);
    std::atomic<int> done{0};
    // Both threads call login at the same time. One prompt, one code and one login event mean the
    // second caller waited on the first caller's login instead of starting its own.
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
    // The login is never confirmed; the cancel comes 500 ms after the code is shown, while both
    // callers are waiting.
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
    // Both fail, yet only one code was shown: the second caller took the first caller's failure
    // and did not start a new login.
    EXPECT_EQ(prompt.codes().size(), 1u);  // never a second code
}

TEST_F(WebClientTest, KeptStateLogsInWithoutACode)
{
    json sc = base_scenario();
    sc["login"]["honour_kept_state"] = true;
    start(sc);
    client->login(true);
    ASSERT_EQ(prompt.codes().size(), 1u);
    // Destroying the client stands for the program ending; the kept state file stays on disk.
    client.reset();  // the program ends

    // A fresh prompt, so any code the second client asks for would show here and not in the first
    // prompt's counts.
    RecordingPrompt second;
    client = std::make_unique<WebChatClient>(sim->origin(), second, state_path, fast_settings());
    client->login(true);
    EXPECT_EQ(second.presents(), 0);
    EXPECT_TRUE(second.codes().empty());
    EXPECT_EQ(count_events(events("login"), "kept"), 1u);
    // The first entry of the friend list is the own account, so contacts were loaded from the kept
    // session.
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
    // The session id is replaced with one the service does not know and saved back, so the next
    // init with it is refused.
    kept->sid = "+stale";
    web::save_kept_login_state(state_path, *kept);
    expect_rejections = true;  // the stale init is refused, as it should be

    client = make_client();
    client->login(true);
    // Two codes in all, one for each client, because the shared prompt counts across both: the
    // stale state led to a fresh code login.
    EXPECT_EQ(prompt.codes().size(), 2u);
    EXPECT_EQ(web::load_kept_login_state(state_path)->sid != "+stale", true);
}

TEST_F(WebClientTest, CorruptKeptStateCountsAsNone)
{
    start();
    {
        std::ofstream out(state_path);
        // A cut-off JSON document, like a write that stopped partway; loading it must count as
        // having no kept state.
        out << "{\"format\":1,\"sid\":";
    }
    client->login(true);
    EXPECT_EQ(prompt.codes().size(), 1u);
    EXPECT_TRUE(web::load_kept_login_state(state_path));  // replaced by a sound one
}

TEST_F(WebClientTest, KeptStateForAnotherOriginIsNotUsed)
{
    start();
    // A kept state saved for a different origin than the simulated service's; the client must
    // neither send it nor keep it.
    web::KeptLoginState foreign{"https://wx2.qq.com", "1", "s", "k", "p", "e123456789012345", kOwn, {}};
    web::save_kept_login_state(state_path, foreign);
    client->login(true);
    EXPECT_EQ(prompt.codes().size(), 1u);
    EXPECT_EQ(web::load_kept_login_state(state_path)->session_origin, sim->origin());
}

TEST_F(WebClientTest, LoginFailsWithTheOperationWhenTheServiceFails)
{
    start();
    // jslogin answers with HTTP 500. The error must name the login and carry the status.
    sim->inject_fault({{"path", "jslogin"}, {"answer", "http_500"}});
    try {
        client->login(true);
        FAIL() << "the login went through";
    } catch (const ChatError& e) {
        EXPECT_EQ(e.operation(), "login");
        EXPECT_NE(std::string(e.what()).find("500"), std::string::npos) << e.what();
    }
    // The second call succeeding shows that a failed login leaves the client able to try again.
    client->login(true);  // the user clicks again
    EXPECT_TRUE(client->logged_in());
}

// --- login modes -------------------------------------------------------------

struct ModeCase {
    const char* name;
    json modes;                       // the modes the account may use
    // Empty means that every mode is refused and the login fails.
    std::string logged_in_as;         // the mode of the login; empty: refused
    std::vector<std::string> pages;   // the login page requests, "mode ret"
};

// Gives gtest the case name to print in place of a raw byte dump of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class LoginModes : public WebClientTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(LoginModes, DesktopFirstThenWebWithTheSameScan)
{
    const ModeCase& c = GetParam();
    json sc = base_scenario();
    sc["login"]["modes"] = c.modes;
    start(sc);
    // Refusals of a mode are the account's lot, not a fault of the client:
    // they are the only rejections allowed below.
    expect_rejections = true;
    bool live_when_the_prompt_closed = false;
    // Records whether the client was already logged in at the moment the prompt closed.
    prompt.on_leave = [&] { live_when_the_prompt_closed = client->logged_in(); };

    if (!c.logged_in_as.empty()) {
        client->login(true);
        ASSERT_TRUE(client->logged_in());
        auto logins = events("login");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0]["how"], "qr");
        EXPECT_EQ(logins[0]["mode"], c.logged_in_as);
        // The contacts were loaded with the prompt still up, and it said so.
        EXPECT_TRUE(live_when_the_prompt_closed);
        EXPECT_EQ(prompt.loads(), 1);
    } else {
        // When every mode is refused, the error must be the service's web mode refusal, typed as
        // Refused, and nothing may be kept or recorded as a login.
        ChatError e = login_failure(*client);
        EXPECT_EQ(e.operation(), "login");
        EXPECT_EQ(e.code(), 1203);
        EXPECT_EQ(e.cause(), FailureCause::Refused);
        EXPECT_EQ(e.detail(), kRefusedInWebMode);
        EXPECT_FALSE(client->logged_in());
        EXPECT_FALSE(std::filesystem::exists(state_path));
        EXPECT_TRUE(events("login").empty());
    }
    EXPECT_EQ(prompt.codes().size(), 1u) << "one scan, whatever the mode";
    EXPECT_EQ(prompt.presents(), 1);
    EXPECT_EQ(login_pages(*sim), c.pages);
    // Every rejection must be a login page request, and there must be one for each page whose ret
    // is not 0. For example, {"desktop 1203", "web 0"} expects exactly one.
    size_t refusals = 0;
    for (const json& e : events("rejected")) {
        EXPECT_EQ(e["path"], "/cgi-bin/mmwebwx-bin/webwxnewloginpage") << e.dump();
        ++refusals;
    }
    EXPECT_EQ(refusals, static_cast<size_t>(std::count_if(c.pages.begin(), c.pages.end(), [](const std::string& p) {
                  return p.find(" 0") == std::string::npos;
              })));
}

// Desktop mode is always tried first and web mode only after a desktop refusal. So "both" stops at
// the desktop page, and "web_only" spends one refused desktop try, all on the one scan.
INSTANTIATE_TEST_SUITE_P(
    Accounts, LoginModes,
    ::testing::Values(ModeCase{"desktop_only", {"desktop"}, "desktop", {"desktop 0"}},
                      ModeCase{"web_only", {"web"}, "web", {"desktop 1203", "web 0"}},
                      ModeCase{"both", {"desktop", "web"}, "desktop", {"desktop 0"}},
                      ModeCase{"neither", json::array(), "", {"desktop 1203", "web 1203"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebClientTest, DesktopModeAsTheServiceSawIt)
{
    json sc = base_scenario();
    // Allowing only web mode makes the desktop try get refused, so both kinds of login page
    // request show up.
    sc["login"]["modes"] = {"web"};  // so that both kinds of login page request are seen
    start(sc);
    expect_rejections = true;
    client->login(true);

    // The Referer the desktop login page sends; every request except the web mode page must carry
    // it.
    const std::string desktop_page = sim->origin() + "/?&lang=zh_CN&target=t";
    std::vector<json> seen = sim->login_requests();
    // Expected order: jslogin first, then at least one poll, then the desktop and web login pages.
    ASSERT_GE(seen.size(), 4u);  // jslogin, at least one poll, the two login pages
    EXPECT_EQ(seen.front()["endpoint"], "jslogin");
    EXPECT_EQ(seen.front()["mode"], "desktop") << "step 1 names the desktop login page";
    for (const json& r : seen) {
        if (r["endpoint"] == "webwxnewloginpage" && r["mode"] == "web")
            EXPECT_EQ(r["referer"], sim->origin() + "/") << "the web try is a plain web login";
        else
            EXPECT_EQ(r["referer"], desktop_page) << r.dump();
    }
    // The service took the first login page request as desktop mode: mod=desktop
    // and both headers with exactly the desktop client's values.
    EXPECT_EQ(login_pages(*sim), (std::vector<std::string>{"desktop 1203", "web 0"}));
    // The session's own requests keep the session's Referer: the service
    // would refuse nothing else, and none was refused but the desktop try.
    EXPECT_EQ(events("rejected").size(), 1u);
}

TEST_F(WebClientTest, KeptLoginAfterADesktopLogin)
{
    json sc = base_scenario();
    sc["login"]["modes"] = {"desktop"};
    sc["login"]["honour_kept_state"] = true;
    start(sc);
    client->login(true);
    // at(0) rather than [0], so a missing login event fails the check instead of reading past the
    // end.
    ASSERT_EQ(events("login").at(0)["mode"], "desktop");
    client.reset();

    client = make_client();
    client->login(true);
    EXPECT_EQ(prompt.codes().size(), 1u) << "no second code";
    auto logins = events("login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1]["how"], "kept");
    // A kept login records how it was made but no mode, since no login page was asked for.
    EXPECT_FALSE(logins[1].contains("mode"));
}

// --- a kept login while the service cannot be asked ---------------------------

TEST_F(WebClientTest, AKeptLoginSurvivesAServiceOutOfReachAndIsUsedOnceItIsBack)
{
    start();
    client->login(true);
    ASSERT_EQ(prompt.codes().size(), 1u);
    client.reset();
    // The kept session id as saved after the code login; it must come through the failed attempt
    // unchanged.
    const std::string kept_before = web::load_kept_login_state(state_path)->sid;

    // The program starts before the network is up.
    const int port = port_of(sim->origin());
    sim->stop();
    client = make_client();
    ChatError e = login_failure(*client);
    // With the service stopped, the failure is Unreachable, not a refusal, so the kept state must
    // not be thrown away.
    EXPECT_EQ(e.cause(), FailureCause::Unreachable) << e.what();
    EXPECT_FALSE(client->logged_in());
    auto kept = web::load_kept_login_state(state_path);
    ASSERT_TRUE(kept) << "the kept login is still there";
    EXPECT_EQ(kept->sid, kept_before);
    // Still the one showing from the first login: nothing new was presented while the service was
    // down.
    EXPECT_EQ(prompt.presents(), 1) << "no code is asked for while the service is out of reach";

    // The network comes up; the next click uses the kept login.
    sim->start(port);
    client->login(true);
    EXPECT_TRUE(client->logged_in());
    EXPECT_EQ(prompt.codes().size(), 1u);
    EXPECT_EQ(count_events(events("login"), "kept"), 1u);
}

struct KeptFailure {
    const char* name;
    // The answer the simulated service gives to webwxinit.
    const char* answer;  // the fault webwxinit answers with
    FailureCause cause;
};

void PrintTo(const KeptFailure& k, std::ostream* os) { *os << k.name; }

class KeptLoginFault : public WebClientTest, public ::testing::WithParamInterface<KeptFailure> {};

TEST_P(KeptLoginFault, FailsThatLoginAndKeepsTheState)
{
    start();
    client->login(true);
    client.reset();

    // Only the kept login's init is answered this way. A malformed answer or a server error says
    // nothing about the session, so the state must survive.
    sim->inject_fault({{"path", "webwxinit"}, {"answer", GetParam().answer}});
    client = make_client();
    ChatError e = login_failure(*client);
    EXPECT_EQ(e.operation(), "login");
    EXPECT_EQ(e.cause(), GetParam().cause) << e.what();
    EXPECT_TRUE(web::load_kept_login_state(state_path));
    EXPECT_EQ(prompt.codes().size(), 1u);

    client->login(true);
    EXPECT_TRUE(client->logged_in());
    // Still one code after the retry: the second call went through on the kept state, without a
    // new scan.
    EXPECT_EQ(prompt.codes().size(), 1u) << "the kept login was used";
    EXPECT_EQ(count_events(events("login"), "kept"), 1u);
}

// A malformed answer must be reported as Malformed; an HTTP 500 as Other.
INSTANTIATE_TEST_SUITE_P(Answers, KeptLoginFault,
                         ::testing::Values(KeptFailure{"captive_portal_page", "malformed", FailureCause::Malformed},
                                           KeptFailure{"server_error", "http_500", FailureCause::Other}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebClientTest, AKeptLoginWhoseSessionEndedIsDiscardedForAFreshLogin)
{
    start();
    client->login(true);
    client.reset();
    // Ends the session that the kept state names, so its init is refused with 1101 and the client
    // must fall back to a code.
    sim->end_session(1101);
    expect_rejections = true;  // the ended session's init is refused, as it should be

    client = make_client();
    client->login(true);
    EXPECT_TRUE(client->logged_in());
    EXPECT_EQ(prompt.codes().size(), 2u);
    // Two qr logins and no kept one: the ended session was dropped, not used.
    EXPECT_EQ(count_events(events("login"), "qr"), 2u);
}

TEST_F(WebClientTest, CancelWhileTheCodeIsFetchedEndsTheFetchAtOnce)
{
    WebClientSettings settings = fast_settings();
    // The request timeout is long enough that only a cancel, never the timeout, could end the
    // delayed fetch within the bound below.
    settings.request_timeout = 30s;  // as the program has it
    start(base_scenario(), settings);
    // jslogin answers after 20 s, so no code exists yet when the user cancels.
    sim->inject_fault({{"path", "jslogin"}, {"answer", "delay"}, {"delay_ms", 20000}});
    // Atomic because the user thread writes the time and the test thread reads it after join.
    std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
    std::thread user([&] {
        std::this_thread::sleep_for(300ms);
        cancelled_at = std::chrono::steady_clock::now();
        prompt.cancel = true;
    });
    ChatError e = login_failure(*client);
    const auto returned_at = std::chrono::steady_clock::now();
    user.join();
    EXPECT_EQ(e.cause(), FailureCause::Cancelled) << e.what();
    // Measured from the cancel, not from the start: under 10 s of a 20 s delay shows the fetch was
    // cut off.
    EXPECT_LT(returned_at - cancelled_at.load(), 10s) << "the fetch ran on";
    EXPECT_TRUE(prompt.codes().empty());
}

}  // namespace
}  // namespace tavrin::webtest
