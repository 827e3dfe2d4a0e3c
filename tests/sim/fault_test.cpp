/*
 * Tests the simulated service's faults and session ends, each against a service that SimTest
 * starts from a scenario and reaches through the client cli. Faults come from the scenario's
 * requests list by path and count, from inject_fault, or over /sim/fault, and once the given
 * number of requests is used up a path answers normally again. Sessions end after a scripted time
 * counted from the first synccheck, by end_session or over /sim/end, with the chosen retcode then
 * given to every call. Where httplib would hide what was sent, raw_exchange reads the bytes off a
 * plain loopback socket.
 */
#include "tests/sim/sim_fixture.h"

#include <future>

#include "tests/support/loopback_socket.h"

using namespace simtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* kJsLogin = "/jslogin?appid=wx782c26e4c19acffb&fun=new";

// A sound answer: status 200, the QR login code and the start of the uuid, and a final ';', so a
// cut or garbled body fails it.
bool sound_jslogin(const httplib::Result& res) {
    return res && res->status == 200 && res->body.rfind("window.QRLogin.code = 200; window.QRLogin.uuid = \"", 0) == 0 &&
           res->body.back() == ';';
}

}  // namespace

// The answer a fault gives, and a check of one faulty reply and how long it took.
struct FaultCase {
    const char* answer;
    std::function<void(const httplib::Result&, Clock::duration)> check;
};

class RequestFaults : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RequestFaults, TheNextNRequestsOfThePathMisbehaveThenItRecovers) {
    json sc = base_scenario();
    // Two faulty answers on /jslogin, then the two sound ones the test expects after them.
    json fault = {{"path", "/jslogin"}, {"count", 2}, {"answer", GetParam().answer}};
    // Only the delay answer takes a delay; its check asks for at least 250 ms of the 300.
    if (std::string(GetParam().answer) == "delay") fault["delay_ms"] = 300;
    sc["faults"] = {{"requests", json::array({fault})}};
    start(sc);
    for (int i = 0; i < 2; ++i) {
        auto t0 = Clock::now();
        auto res = cli->Get(kJsLogin);
        GetParam().check(res, Clock::now() - t0);
    }
    EXPECT_TRUE(sound_jslogin(cli->Get(kJsLogin)));
    EXPECT_TRUE(sound_jslogin(cli->Get(kJsLogin)));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RequestFaults,
    ::testing::Values(
        FaultCase{"http_500", [](const httplib::Result& r, auto) { ASSERT_TRUE(r); EXPECT_EQ(r->status, 500); }},
        FaultCase{"malformed",
                  [](const httplib::Result& r, auto) {
                      ASSERT_TRUE(r);
                      EXPECT_EQ(r->status, 200);
                      EXPECT_FALSE(sound_jslogin(r));
                  }},
        FaultCase{"truncated", [](const httplib::Result& r, auto) { EXPECT_FALSE(r) << "the body stops short"; }},
        FaultCase{"drop", [](const httplib::Result& r, auto) { EXPECT_FALSE(r); }},
        FaultCase{"delay",
                  [](const httplib::Result& r, Clock::duration took) {
                      EXPECT_TRUE(sound_jslogin(r));
                      EXPECT_GE(took, 250ms);
                  }}),
    [](const auto& info) { return std::string(info.param.answer); });

// What arrives on the wire before the connection closes.
static std::string raw_exchange(const std::string& origin, const std::string& request) {
    return tavrin::testing::exchange_on_loopback(std::stoi(origin.substr(origin.rfind(':') + 1)), request);
}

TEST_F(SimTest, TruncatedAnnouncesTheWholeLengthAndSendsHalfDropSendsNoBody) {
    start();
    // A normal answer first, for the full length the truncated one must announce.
    const std::string whole = cli->Get(kJsLogin)->body;
    const std::string request = std::string("GET ") + kJsLogin + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    svc->inject_fault({{"path", "jslogin"}, {"answer", "truncated"}});
    std::string got = raw_exchange(svc->origin(), request);
    auto split = got.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << got;
    std::string head = got.substr(0, split), body = got.substr(split + 4);
    // The head announces the whole length while the body holds half of it, rounded down.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(whole.size())), std::string::npos) << head;
    EXPECT_EQ(body.size(), whole.size() / 2);
    // Thirty bytes lie inside the fixed start, before the uuid, which differs each time.
    EXPECT_EQ(whole.substr(0, 30), body.substr(0, 30)) << "the uuid differs, the start does not";

    svc->inject_fault({{"path", "jslogin"}, {"answer", "drop"}});
    got = raw_exchange(svc->origin(), request);
    split = got.find("\r\n\r\n");
    // Either no end of the head at all or nothing after it: no body either way.
    EXPECT_TRUE(split == std::string::npos || split + 4 == got.size()) << got;
}

TEST_F(SimTest, FaultsCanBeQueuedOverTheControlEndpointPerPath) {
    start();
    Live l = login();
    auto res = cli->Post("/sim/fault", json{{"path", "webwxsendmsg"}, {"answer", "http_500"}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // An unknown path is refused with an error that names it.
    EXPECT_EQ(json::parse(cli->Post("/sim/fault", json{{"path", "nowhere"}, {"answer", "drop"}}.dump(), "application/json")->body)
                  .value("error", "")
                  .find("nowhere") != std::string::npos,
              true);
    EXPECT_EQ(ret_of(sync(l, l.init["SyncKey"])), 0) << "other paths are untouched";
    httplib::Headers h = {{"Cookie", l.cookie}};
    // The raw request gets the queued 500; the send after it goes through, and only that one
    // reaches the transcript.
    auto failed = cli->Post((kBin + "webwxsendmsg?pass_ticket=" + l.pass_ticket).c_str(), h, "{}", "application/json");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "x")), 0);
    EXPECT_EQ(events("text").size(), 1u) << "the failed request was not carried out";
}

TEST_F(SimTest, TheSessionEndsAfterTheScriptedTimeCountedFromTheFirstSynccheck) {
    json sc = base_scenario();
    // With a hold this long, a quick answer can only come from the end of the session.
    sc["login"]["hold_ms"] = 12000;  // far longer than any machine's delay
    sc["faults"] = {{"end_session_after_ms", 200}};
    start(sc);
    Live l = login();
    std::this_thread::sleep_for(300ms);
    // Past the 200 ms, but with no synccheck yet, so the session still lives.
    ASSERT_EQ(ret_of(send_text(l, friend_a(), "still here")), 0) << "the clock starts at the first synccheck";
    auto t0 = Clock::now();
    // The echo makes the first synccheck return at once; the second is held until the end.
    json key = l.init["SyncKey"];
    // The echo of the send answers the first synccheck at once and starts the clock.
    EXPECT_EQ(selector_of(synccheck(l, key)), "0/2");
    key = sync(l, key)["SyncKey"];
    EXPECT_EQ(selector_of(synccheck(l, key)), "1101/0");
    EXPECT_LT(Clock::now() - t0, 6000ms) << "the held poll is released by the end";
    // After the end, sync, send and init all answer 1101, and the text sent then was not carried
    // out.
    EXPECT_EQ(ret_of(sync(l, key)), 1101);
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "gone")), 1101);
    EXPECT_EQ(ret_of(post(l, "webwxinit?r=-1", {})), 1101);
    EXPECT_EQ(events("text").size(), 1u);

    // A new QR login starts a new session.
    Live again = login();
    EXPECT_EQ(ret_of(again.init), 0);
    EXPECT_NE(again.sid, l.sid);
    EXPECT_EQ(ret_of(send_text(again, friend_a(), "back")), 0);
}

TEST_F(SimTest, EndSessionByApiAndControlEndpointUsesTheGivenRetcode) {
    json sc = base_scenario();
    sc["login"]["hold_ms"] = 3000;
    start(sc);
    Live l = login();
    // Held, since nothing is due; the sleep lets it be held before the session ends.
    auto held = std::async(std::launch::async, [&] { return synccheck(l, l.init["SyncKey"]); });
    std::this_thread::sleep_for(100ms);
    svc->end_session(1100);
    EXPECT_EQ(selector_of(held.get()), "1100/0");
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "x")), 1100);

    Live next = login();
    ASSERT_EQ(ret_of(next.init), 0);
    // The control endpoint ends the new session with its own retcode.
    auto res = cli->Post("/sim/end", R"({"retcode": 1102})", "application/json");
    ASSERT_TRUE(res && res->status == 200);
    EXPECT_EQ(selector_of(synccheck(next, next.init["SyncKey"])), "1102/0");
}

TEST_F(SimTest, MessagesQueuedOverTheControlEndpointAreDelivered) {
    start();
    Live l = login();
    // A message with only sender and type, due at once; the other fields take defaults.
    auto res = cli->Post("/sim/queue",
                         json{{"message", {{"FromUserName", friend_b()}, {"MsgType", 34}}}, {"after_ms", 0}}.dump(),
                         "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "");
    // A misspelled key is refused with 400 and named in the body.
    auto bad = cli->Post("/sim/queue", json{{"message", {{"FromUserName", friend_b()}, {"MsgTyp", 1}}}}.dump(),
                         "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_NE(bad->body.find("MsgTyp"), std::string::npos);

    EXPECT_EQ(selector_of(synccheck(l, l.init["SyncKey"])), "0/2");
    json s = sync(l, l.init["SyncKey"]);
    ASSERT_EQ(s["AddMsgList"].size(), 1u);
    EXPECT_EQ(s["AddMsgList"][0]["MsgType"], 34);
    EXPECT_EQ(s["AddMsgList"][0]["FileName"], "") << "defaults filled";

    // The whole transcript as a JSON array, with the login first.
    auto t = cli->Get("/sim/transcript");
    ASSERT_TRUE(t);
    json events = json::parse(t->body);
    ASSERT_TRUE(events.is_array());
    EXPECT_EQ(events[0]["event"], "login");
}

TEST_F(SimTest, TheSelectorFaultSaysSomethingNewWithNothingBehindIt) {
    json sc = base_scenario();
    sc["login"]["hold_ms"] = 12000;  // far longer than any machine's delay
    // Three synccheck answers of "0/2" with nothing behind them.
    sc["faults"] = {{"requests", json::array({{{"path", "synccheck"}, {"answer", "selector"}, {"count", 3}}})}};
    start(sc);
    Live l = login();
    json key = l.init["SyncKey"];
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        EXPECT_EQ(selector_of(synccheck(l, key)), "0/2");
        EXPECT_LT(Clock::now() - t0, 6000ms) << "answered at once, not held";
        json s = sync(l, key);
        ASSERT_EQ(ret_of(s), 0);
        EXPECT_TRUE(s["AddMsgList"].empty());
        EXPECT_TRUE(s["ModContactList"].empty());
        // The sync gives nothing and leaves the key as it was.
        EXPECT_EQ(s["SyncKey"], key);
    }
    // Each fault served is in the transcript.
    auto served = events("fault");
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[0]["path"], "synccheck");
    EXPECT_EQ(served[0]["answer"], "selector");
    // Then synccheck is itself again: held while nothing is due.
    svc->queue_message({{"FromUserName", friend_a()}, {"MsgType", 1}, {"Content", "x"}}, 300);
    auto t0 = Clock::now();
    EXPECT_EQ(selector_of(synccheck(l, key)), "0/2");
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_EQ(sync(l, key)["AddMsgList"].size(), 1u);
}
