/*
 * Drives a logged-in simulated session over HTTP through the SimTest fixture: contact paging and
 * batch lookups, the synccheck hold and release, delivery by sync key, sent texts and their
 * echoes, send validation, friend requests, raw entries, contact removal and over-deep bodies.
 * Each test starts the service, logs in to get a Live carrying sid, skey, pass_ticket and cookie,
 * then calls endpoints and checks both the answers and the events the service records. Sync keys
 * carry the state between calls: a newer key moves past what was delivered, and an older one gets
 * it again.
 */
#include "tests/sim/sim_fixture.h"

#include <future>
#include <set>

using namespace simtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks that webwxgetcontact answers in pages of at most 1000 contacts, with Seq pointing at the
// next page and 0 marking the last. 2300 added contacts make 2305 names with those of the base
// scenario, so pages hold 1000, 1000 and 305, with Seq 1000, 2000 and then 0.
TEST_F(SimTest, ContactsArePagedByAThousandWithSeq) {
    json sc = base_scenario();
    for (int i = 0; i < 2300; ++i) {
        char name[40];
        // "@p" plus 30 zero-padded digits plus the terminator needs 33 bytes, which fits in 40; i
        // = 2299 gives the last name checked below.
        std::snprintf(name, sizeof name, "@p%030d", i);
        sc["contacts"].push_back({{"UserName", name}, {"NickName", "友" + std::to_string(i)}});
    }
    start(sc);
    Live l = login();
    std::vector<std::string> names;
    std::vector<int64_t> seqs;
    int64_t seq = 0;
    // Ten pages at most, so a Seq that never returns to 0 fails the test instead of looping.
    for (int page = 0; page < 10; ++page) {
        httplib::Headers h = {{"Cookie", l.cookie}};
        auto res = cli->Get((kBin + "webwxgetcontact?lang=zh_CN&pass_ticket=" + l.pass_ticket +
                             "&r=1&seq=" + std::to_string(seq) + "&skey=" + enc(l.skey))
                                .c_str(),
                            h);
        ASSERT_TRUE(res);
        json j = json::parse(res->body);
        ASSERT_EQ(ret_of(j), 0) << res->body;
        // MemberCount is the size of this page, not the total.
        EXPECT_EQ(j["MemberCount"], j["MemberList"].size());
        for (const auto& c : j["MemberList"]) {
            names.push_back(c["UserName"]);
            EXPECT_TRUE(c.contains("RemarkName") && c.contains("VerifyFlag") && c.contains("ContactFlag"));
        }
        seq = j["Seq"];
        seqs.push_back(seq);
        if (seq == 0) break;
    }
    EXPECT_EQ(seqs, (std::vector<int64_t>{1000, 2000, 0}));
    ASSERT_EQ(names.size(), 2305u);
    EXPECT_EQ(names[0], friend_a());
    EXPECT_EQ(names.back(), "@p000000000000000000000000002299");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "no contact twice";
}

// Checks that a batch lookup returns a group with its member list and display names. A member
// looked up with the group as EncryChatRoomId is answered with a NickName even though no friend.
// Too many entries or an unknown group are refused.
TEST_F(SimTest, BatchGetContactGivesGroupsWithTheirMembers) {
    start();
    Live l = login();
    json j = post(l, "webwxbatchgetcontact?type=ex&r=1&lang=zh_CN",
                  {{"Count", 2},
                   {"List", json::array({{{"UserName", group_g()}, {"EncryChatRoomId", ""}},
                                         {{"UserName", member_m()}, {"EncryChatRoomId", group_g()}}})}});
    ASSERT_EQ(ret_of(j), 0) << j.dump();
    ASSERT_EQ(j["ContactList"].size(), 2u);
    const json& g = j["ContactList"][0];
    EXPECT_EQ(g["NickName"], "群一");
    ASSERT_EQ(g["MemberList"].size(), 3u);
    EXPECT_EQ(g["MemberList"][1]["UserName"], friend_a());
    EXPECT_EQ(g["MemberList"][1]["DisplayName"], "群里的张三");
    EXPECT_EQ(g["MemberList"][2]["DisplayName"], "");
    EXPECT_EQ(j["ContactList"][1]["NickName"], "王五") << "a member who is no friend is known by name";

    json list = json::array();
    // 51 copies of one group are refused. Together with the unknown group, that makes two refusals
    // and two rejected events.
    for (int i = 0; i < 51; ++i) list.push_back({{"UserName", group_g()}, {"EncryChatRoomId", ""}});
    EXPECT_NE(ret_of(post(l, "webwxbatchgetcontact?type=ex", {{"Count", 51}, {"List", list}})), 0);
    EXPECT_NE(ret_of(post(l, "webwxbatchgetcontact?type=ex",
                          {{"Count", 1}, {"List", json::array({{{"UserName", "@@nobody"}}})}})),
              0);
    EXPECT_EQ(events("rejected").size(), 2u);
}

// With nothing due, synccheck is held before answering "0/0"; at least 150 ms must pass.
TEST_F(SimTest, SynccheckIsHeldForHoldMsWhenNothingIsDue) {
    start();
    Live l = login();
    auto t0 = Clock::now();
    EXPECT_EQ(selector_of(synccheck(l, l.init["SyncKey"])), "0/0");
    EXPECT_GE(Clock::now() - t0, 150ms);
}

// Checks that a message coming due ends a held synccheck early with "0/2", and that the next sync
// delivers it with the service's fields filled in. The 12 s hold makes an early release easy to
// tell from a timeout within the 6 s bound.
TEST_F(SimTest, AHeldSynccheckIsReleasedWhenAMessageFallsDueAndSyncDeliversIt) {
    json sc = base_scenario();
    sc["login"]["hold_ms"] = 12000;  // far longer than any machine's delay
    start(sc);
    Live l = login();
    auto t0 = Clock::now();
    // The synccheck waits on its own thread, capturing l by reference, while the main thread
    // queues the message.
    auto held = std::async(std::launch::async, [&] { return synccheck(l, l.init["SyncKey"]); });
    // This message has no ToUserName, MsgId or CreateTime; the sync below checks that the service
    // supplies them.
    svc->queue_message({{"FromUserName", friend_a()}, {"MsgType", 1}, {"Content", "在吗"}}, 150);
    EXPECT_EQ(selector_of(held.get()), "0/2");
    EXPECT_LT(Clock::now() - t0, 6000ms) << "held for the whole hold";

    json s = sync(l, l.init["SyncKey"]);
    ASSERT_EQ(ret_of(s), 0) << s.dump();
    ASSERT_EQ(s["AddMsgList"].size(), 1u);
    const json& m = s["AddMsgList"][0];
    EXPECT_EQ(m["Content"], "在吗");
    EXPECT_EQ(m["ToUserName"], own_name()) << "filled in when absent";
    EXPECT_FALSE(m["MsgId"].get<std::string>().empty());
    EXPECT_GT(m["CreateTime"].get<int64_t>(), 1600000000);
    EXPECT_NE(s["SyncKey"], l.init["SyncKey"]);
    // The next synccheck key equals the new SyncKey.
    EXPECT_EQ(s["SyncCheckKey"], s["SyncKey"]);

    // With the new key nothing is due; a retry with the old key gets the message again.
    EXPECT_TRUE(sync(l, s["SyncKey"])["AddMsgList"].empty());
    // Syncing with the older key delivers the same message again, with the same MsgId.
    EXPECT_EQ(sync(l, l.init["SyncKey"])["AddMsgList"][0]["MsgId"], m["MsgId"]);
}

// Checks that incoming entries' after_ms counts from the first synccheck, not from start or login,
// and that entries fall due in after_ms order, not list order. The 0 ms entry comes at the first
// synccheck; the 300 ms one needs later checks with the new key, up to ten.
TEST_F(SimTest, IncomingMessagesCountFromTheFirstSynccheck) {
    json sc = base_scenario();
    sc["incoming"] = json::array({
        {{"after_ms", 300}, {"message", {{"FromUserName", friend_b()}, {"MsgType", 1}, {"Content", "second"}}}},
        {{"after_ms", 0},
         {"message", {{"FromUserName", group_g()}, {"MsgType", 1}, {"Content", "@" + member_m() + ":<br/>first"},
                      {"MsgId", "42"}}}},
    });
    start(sc);
    Live l = login();
    std::this_thread::sleep_for(400ms);
    // 400 ms after login is already past both delays, yet nothing is due because no synccheck has
    // been made.
    EXPECT_TRUE(sync(l, l.init["SyncKey"])["AddMsgList"].empty()) << "the clock has not started yet";

    EXPECT_EQ(selector_of(synccheck(l, l.init["SyncKey"])), "0/2");
    json s = sync(l, l.init["SyncKey"]);
    ASSERT_EQ(s["AddMsgList"].size(), 1u);
    EXPECT_EQ(s["AddMsgList"][0]["MsgId"], "42") << "a given MsgId is kept";
    EXPECT_EQ(s["AddMsgList"][0]["Content"], "@" + member_m() + ":<br/>first");

    json key = s["SyncKey"];
    std::string answer;
    for (int i = 0; i < 10 && answer != "0/2"; ++i) answer = selector_of(synccheck(l, key));
    ASSERT_EQ(answer, "0/2");
    s = sync(l, key);
    ASSERT_EQ(s["AddMsgList"].size(), 1u);
    EXPECT_EQ(s["AddMsgList"][0]["Content"], "second");
}

// Checks that a sent text is recorded raw in a text event and echoed through sync from the
// account's own name, with the same MsgId. In the echo, HTML is escaped and the newline becomes
// <br/>: "<b>&\n" turns into "&lt;b&gt;&amp;<br/>".
TEST_F(SimTest, SentTextIsRecordedAndEchoedFromTheAccount) {
    start();
    Live l = login();
    json sent = send_text(l, friend_a(), "你好 <b>&\n第二行");
    ASSERT_EQ(ret_of(sent), 0) << sent.dump();
    EXPECT_FALSE(sent["MsgID"].get<std::string>().empty());
    EXPECT_EQ(sent["LocalID"], "17000000000001234");
    ASSERT_EQ(send_text(l, group_g(), "群里好")["BaseResponse"]["Ret"], 0);

    auto texts = events("text");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]["to"], friend_a());
    EXPECT_EQ(texts[0]["content"], "你好 <b>&\n第二行");
    EXPECT_EQ(texts[1]["to"], group_g());

    EXPECT_EQ(selector_of(synccheck(l, l.init["SyncKey"])), "0/2");
    json s = sync(l, l.init["SyncKey"]);
    // One echo for each sent text, in send order.
    ASSERT_EQ(s["AddMsgList"].size(), 2u);
    const json& echo = s["AddMsgList"][0];
    EXPECT_EQ(echo["FromUserName"], own_name());
    EXPECT_EQ(echo["ToUserName"], friend_a());
    EXPECT_EQ(echo["MsgType"], 1);
    EXPECT_EQ(echo["MsgId"], sent["MsgID"]);
    EXPECT_EQ(echo["Content"], "你好 &lt;b&gt;&amp;<br/>第二行");
}

// One fault in an otherwise sound send: the service must refuse it and say so.
struct BadSend {
    const char* name;
    // The spoil may change the Live used for the request (cookie, pass_ticket) or the body itself.
    std::function<void(Live&, json&)> spoil;
    int ret;  // 0: any non-zero
};

class SendValidation : public SimTest, public ::testing::WithParamInterface<BadSend> {};

// Each row breaks one part of an otherwise valid send. The answer must be non-zero, or exactly the
// row's ret when given, with no text event and one rejected event for the send path. Its reason
// must be non-empty and contain none of the secrets.
TEST_P(SendValidation, IsRefusedWithNonZeroRetAndARejectedEvent) {
    start();
    Live l = login();
    json body = {{"BaseRequest", base(l)},
                 {"Msg",
                  {{"Type", 1}, {"Content", "hi"}, {"FromUserName", own_name()}, {"ToUserName", friend_a()},
                   {"LocalID", "1"}, {"ClientMsgId", "1"}}},
                 {"Scene", 0}};
    GetParam().spoil(l, body);
    json answer = post(l, "webwxsendmsg?lang=zh_CN", body);
    if (GetParam().ret) EXPECT_EQ(ret_of(answer), GetParam().ret) << answer.dump();
    else EXPECT_NE(ret_of(answer), 0) << answer.dump();
    EXPECT_TRUE(events("text").empty());
    auto rejected = events("rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["path"], kBin + "webwxsendmsg");
    EXPECT_FALSE(rejected[0]["reason"].get<std::string>().empty());
    // The secrets list holds no empty string, which find would match at position 0.
    for (const auto& secret : svc->secrets())
        EXPECT_EQ(rejected[0]["reason"].get<std::string>().find(secret), std::string::npos);
}

// Faults in tokens, cookies and pass_ticket answer 1102. Faults in the message itself, and a bad
// DeviceID, only need a non-zero ret. A uin given as the string "12" is still checked against the
// session and refused.
INSTANTIATE_TEST_SUITE_P(
    Faults, SendValidation,
    ::testing::Values(
        BadSend{"WrongSid", [](Live&, json& b) { b["BaseRequest"]["Sid"] = "nosuchsid0000000"; }, 1102},
        BadSend{"WrongSkey", [](Live&, json& b) { b["BaseRequest"]["Skey"] = "@crypt_0_0"; }, 1102},
        BadSend{"WrongUin", [](Live&, json& b) { b["BaseRequest"]["Uin"] = 1; }, 1102},
        BadSend{"UinAsStringIsFine_ButWrong", [](Live&, json& b) { b["BaseRequest"]["Uin"] = "12"; }, 1102},
        BadSend{"NoBaseRequest", [](Live&, json& b) { b["BaseRequest"] = "none"; }, 1102},
        BadSend{"BadDeviceId", [](Live&, json& b) { b["BaseRequest"]["DeviceID"] = "12345"; }, 0},
        BadSend{"NoCookies", [](Live& l, json&) { l.cookie = ""; }, 1102},
        BadSend{"WrongDataTicketCookie",
                [](Live& l, json&) {
                    // "webwx_data_ticket=" is 18 characters, so the X goes in right at the start
                    // of the value. The ticket changes while the cookie stays well formed.
                    auto at = l.cookie.find("webwx_data_ticket=");
                    l.cookie.insert(at + 18, "X");
                },
                1102},
        BadSend{"WrongPassTicket", [](Live& l, json&) { l.pass_ticket = "forged"; }, 1102},
        BadSend{"DoublyEncodedPassTicket", [](Live& l, json&) { l.pass_ticket = enc(l.pass_ticket); }, 1102},
        BadSend{"UnknownRecipient", [](Live&, json& b) { b["Msg"]["ToUserName"] = "@stranger"; }, 0},
        BadSend{"MemberWhoIsNoFriend", [](Live&, json& b) { b["Msg"]["ToUserName"] = member_m(); }, 0},
        BadSend{"NotFromTheAccount", [](Live&, json& b) { b["Msg"]["FromUserName"] = friend_b(); }, 0},
        BadSend{"EmptyContent", [](Live&, json& b) { b["Msg"]["Content"] = ""; }, 0},
        BadSend{"WrongType", [](Live&, json& b) { b["Msg"]["Type"] = 3; }, 0},
        BadSend{"NoLocalId", [](Live&, json& b) { b["Msg"].erase("LocalID"); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The body is cut off mid-object, so it cannot parse. It must be refused with a rejected event and
// must record no text.
TEST_F(SimTest, ABodyThatIsNoJsonIsRefused) {
    start();
    Live l = login();
    json answer = post_raw(l.cookie, kBin + "webwxsendmsg?pass_ticket=" + l.pass_ticket, "{\"Msg\": ");
    EXPECT_NE(ret_of(answer), 0);
    EXPECT_TRUE(saw("rejected", kBin + "webwxsendmsg"));
    EXPECT_TRUE(events("text").empty());
}

TEST_F(SimTest, SynccheckChecksItsTokens) {
    start();
    Live l = login();
    Live wrong = l;
    wrong.sid = "+AAAAAAAAAAAAAAA";
    // A wrong sid makes synccheck answer the selector "1102/0".
    EXPECT_EQ(selector_of(synccheck(wrong, l.init["SyncKey"])), "1102/0");
    // A sid sent without URL-encoding loses its '+' to a space.
    httplib::Headers h = {{"Cookie", l.cookie}};
    // The encoded sid is what follows "sid=" in the built query, so its length says how much to
    // replace with the raw sid.
    std::string q = synccheck_query(l, l.init["SyncKey"]);
    q.replace(q.find("sid=") + 4, enc(l.sid).size(), l.sid);
    // URL encoding is turned off only for this request and turned back on at once, so later calls
    // encode as usual.
    cli->set_url_encode(false);
    auto res = cli->Get(q.c_str(), h);
    cli->set_url_encode(true);
    ASSERT_TRUE(res);
    EXPECT_EQ(selector_of(res->body), "1102/0");
    json bogus = {{"Count", 1}, {"List", json::array({{{"Key", 1}, {"Val", 5}}})}};
    // A SyncKey unlike the session's must not get a "0/" answer. Each of the three refused
    // synccheck calls records one rejected event.
    EXPECT_NE(selector_of(synccheck(l, bogus)).substr(0, 2), "0/");
    EXPECT_EQ(events("rejected").size(), 3u);
}

// Checks that a friend request can only be accepted after sync has delivered it, with its own
// ticket, and only once. Acceptance is recorded as a verify event, the requester comes in the next
// ModContactList, and sends and the contact list then include them.
TEST_F(SimTest, AcceptingAFriendRequestMakesTheRequesterAFriend) {
    const std::string requester = "@4e0000000000000000000000000000aa";
    json sc = base_scenario();
    sc["incoming"] = json::array({{{"after_ms", 0},
                                   {"message",
                                    {{"FromUserName", "fmessage"},
                                     {"MsgType", 37},
                                     {"Content", "&lt;msg /&gt;"},
                                     {"RecommendInfo",
                                      {{"UserName", requester}, {"NickName", "新朋友"}, {"Content", "加个好友"},
                                       {"Ticket", "v2_ticket@stranger"}}}}}}});
    start(sc);
    Live l = login();
    // Builds a webwxverifyuser body for one user and ticket, with scene 33, and posts it with the
    // session's tokens.
    auto verify = [&](int opcode, const std::string& user, const std::string& ticket) {
        return post(l, "webwxverifyuser?r=1&lang=zh_CN",
                    {{"Opcode", opcode},
                     {"VerifyUserListSize", 1},
                     {"VerifyUserList", json::array({{{"Value", user}, {"VerifyUserTicket", ticket}}})},
                     {"VerifyContent", ""},
                     {"SceneListCount", 1},
                     {"SceneList", json::array({33})},
                     {"skey", l.skey}});
    };
    EXPECT_NE(ret_of(verify(3, requester, "v2_ticket@stranger")), 0) << "no request has been delivered yet";
    EXPECT_NE(ret_of(send_text(l, requester, "hi")), 0) << "not a friend yet";

    ASSERT_EQ(selector_of(synccheck(l, l.init["SyncKey"])), "0/2");
    json s = sync(l, l.init["SyncKey"]);
    ASSERT_EQ(s["AddMsgList"].size(), 1u);
    EXPECT_EQ(s["AddMsgList"][0]["RecommendInfo"]["Ticket"], "v2_ticket@stranger");

    EXPECT_NE(ret_of(verify(3, requester, "v2_other")), 0) << "the ticket must be the request's";
    json ok = verify(3, requester, "v2_ticket@stranger");
    ASSERT_EQ(ret_of(ok), 0) << ok.dump();
    auto v = events("verify");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]["user"], requester);
    EXPECT_EQ(v[0]["opcode"], 3);
    EXPECT_EQ(v[0]["ticket"], "v2_ticket@stranger");
    EXPECT_NE(ret_of(verify(3, requester, "v2_ticket@stranger")), 0) << "a request is accepted once";

    // The key from the sync that delivered the request moves on to the contact change that
    // acceptance caused.
    json next = sync(l, s["SyncKey"]);
    ASSERT_EQ(next["ModContactList"].size(), 1u);
    EXPECT_EQ(next["ModContactList"][0]["UserName"], requester);
    EXPECT_EQ(next["ModContactList"][0]["NickName"], "新朋友");
    EXPECT_EQ(ret_of(send_text(l, requester, "你好")), 0) << "a friend now";

    httplib::Headers h = {{"Cookie", l.cookie}};
    auto res = cli->Get(
        (kBin + "webwxgetcontact?pass_ticket=" + l.pass_ticket + "&r=1&seq=0&skey=" + enc(l.skey)).c_str(), h);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find(requester), std::string::npos) << "and among the contacts";

    // Opcode 2 asks someone else; it is recorded, and an unknown user is refused.
    EXPECT_EQ(ret_of(verify(2, member_m(), "")), 0);
    EXPECT_EQ(events("verify").back()["opcode"], 2);
    EXPECT_NE(ret_of(verify(2, "@nobody", "")), 0);
    EXPECT_NE(ret_of(verify(5, member_m(), "")), 0);
}

// Odd entries are there to prove the client's readers: what a scenario or a
// queue gives is what AddMsgList or ModContactList carries, unchecked.
TEST_F(SimTest, RawEntriesAreDeliveredExactlyAsGiven) {
    const json odd_time = {{"MsgId", "7001"}, {"FromUserName", friend_a()}, {"MsgType", 1},
                           {"Content", "hi"}, {"CreateTime", "1700000000.5"}};
    const json odd_text = {{"MsgId", "7002"}, {"FromUserName", friend_a()}, {"MsgType", 1},
                           {"Content", {{"nested", json::array({1, 2})}}}};
    // A numeric UserName and an array NickName show that a raw contact is passed on without any
    // check.
    const json odd_contact = {{"UserName", 42}, {"NickName", json::array()}};
    json sc = base_scenario();
    sc["incoming"] = json::array({{{"after_ms", 0}, {"raw", odd_time}},
                                  {{"after_ms", 0}, {"raw_contact", odd_contact}}});
    start(sc);
    Live l = login();
    auto queued = cli->Post("/sim/queue", json{{"raw", odd_text}}.dump(), "application/json");
    ASSERT_TRUE(queued && queued->status == 200) << (queued ? queued->body : "");
    // A raw entry may be any JSON value, even a string. An entry with both raw and message gets
    // HTTP 400.
    ASSERT_TRUE(cli->Post("/sim/queue", json{{"raw", "not even an object"}}.dump(), "application/json"));
    auto both = cli->Post("/sim/queue", json{{"raw", 1}, {"message", odd_text}}.dump(), "application/json");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->status, 400) << "one entry a request";

    ASSERT_EQ(selector_of(synccheck(l, l.init["SyncKey"])), "0/2");
    json s = sync(l, l.init["SyncKey"]);
    ASSERT_EQ(ret_of(s), 0) << s.dump();
    // The queued ones fell due at once; the scenario's when its clock started, at the synccheck.
    EXPECT_EQ(s["AddMsgList"], json::array({odd_text, "not even an object", odd_time}));
    EXPECT_EQ(s["ModContactList"], json::array({odd_contact}));
    EXPECT_TRUE(sync(l, s["SyncKey"])["AddMsgList"].empty()) << "the key moves past them as past any other";
}

// A contact removed on the phone leaves the account's contacts, and the next
// webwxsync says so in DelContactList.
TEST_F(SimTest, ARemovedContactLeavesTheContactsAndIsToldInDelContactList) {
    start();
    Live l = login();
    // A removed_contact entry takes a UserName string; a number is refused with HTTP 400.
    auto queued = cli->Post("/sim/queue", json{{"removed_contact", friend_b()}}.dump(), "application/json");
    ASSERT_TRUE(queued && queued->status == 200) << (queued ? queued->body : "");
    auto odd = cli->Post("/sim/queue", json{{"removed_contact", 5}}.dump(), "application/json");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->status, 400);

    json s = sync(l, l.init["SyncKey"]);
    ASSERT_EQ(ret_of(s), 0) << s.dump();
    // The removal comes only in DelContactList, with no message added.
    EXPECT_EQ(s["DelContactCount"], 1);
    ASSERT_EQ(s["DelContactList"].size(), 1u);
    EXPECT_EQ(s["DelContactList"][0]["UserName"], friend_b());
    EXPECT_TRUE(s["AddMsgList"].empty());

    httplib::Headers h = {{"Cookie", l.cookie}};
    auto res = cli->Get((kBin + "webwxgetcontact?lang=zh_CN&pass_ticket=" + l.pass_ticket + "&r=1&seq=0&skey=" +
                         enc(l.skey)).c_str(), h);
    ASSERT_TRUE(res);
    const json list = json::parse(res->body);
    // The removed contact no longer appears in the contacts, and a send to it is refused, while
    // sends to other friends still work.
    for (const auto& c : list["MemberList"]) EXPECT_NE(c["UserName"], friend_b());
    EXPECT_NE(ret_of(send_text(l, friend_b(), "还在吗")), 0);
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "你好")), 0);
}

// Nesting a million deep used to run the service's stack out while it copied
// the value; now the body is refused before it is parsed, and the service goes on.
struct DeepBody {
    const char* name;
    const char* path;  // under the origin; "{bin}" stands for /cgi-bin/mmwebwx-bin/
    // Wraps the deep value into a request body for its path.
    std::string (*body)(const std::string& deep);
};

// A million '[' then a million ']', so the nesting is a million levels deep.
std::string million_deep() { return std::string(1000000, '[') + std::string(1000000, ']'); }

class DeepBodies : public SimTest, public ::testing::WithParamInterface<DeepBody> {};

// Checks that each endpoint refuses a million-deep body and the service keeps serving. /sim/
// control paths answer HTTP 400 naming the 64-level bound. Session paths answer ret 1 and record a
// rejected event under the path without its query. Either way, a send and a sync afterwards must
// still succeed.
TEST_P(DeepBodies, AreRefusedAndTheServiceGoesOn) {
    start();
    Live l = login();
    std::string path = GetParam().path;
    bool control = path.rfind("/sim/", 0) == 0;
    // Session paths get the cgi-bin prefix and pass_ticket; /sim/ paths are posted as given.
    if (!control) path = kBin + path + "?pass_ticket=" + l.pass_ticket;
    httplib::Headers h = {{"Cookie", l.cookie}};
    auto res = cli->Post(path.c_str(), h, GetParam().body(million_deep()), "application/json");
    ASSERT_TRUE(res) << "the service went down";
    if (control) {
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(res->body.find("deeper than 64"), std::string::npos) << res->body;
    } else {
        json answer = json::parse(res->body, nullptr, false);
        EXPECT_EQ(ret_of(answer), 1) << res->body;
        EXPECT_TRUE(saw("rejected", path.substr(0, path.find('?'))));
    }
    EXPECT_EQ(ret_of(send_text(l, friend_a(), "still here")), 0);
    EXPECT_EQ(ret_of(sync(l, l.init["SyncKey"])), 0);
}

// The deep value sits in a different field on each path: a queued RecommendInfo's UserName, a
// fault's answer, an end's retcode, a SyncKey and a message's Content.
INSTANTIATE_TEST_SUITE_P(
    Paths, DeepBodies,
    ::testing::Values(
        DeepBody{"Queue", "/sim/queue",
                 [](const std::string& deep) {
                     return R"({"message": {"FromUserName": "@x", "MsgType": 37, "RecommendInfo": {"UserName": )" + deep +
                            "}}}";
                 }},
        DeepBody{"Fault", "/sim/fault",
                 [](const std::string& deep) { return R"({"path": "synccheck", "answer": )" + deep + "}"; }},
        DeepBody{"End", "/sim/end", [](const std::string& deep) { return R"({"retcode": )" + deep + "}"; }},
        DeepBody{"Sync", "webwxsync",
                 [](const std::string& deep) { return R"({"BaseRequest": {}, "SyncKey": )" + deep + "}"; }},
        DeepBody{"SendMsg", "webwxsendmsg",
                 [](const std::string& deep) { return R"({"BaseRequest": {}, "Msg": {"Content": )" + deep + "}}"; }}),
    [](const auto& info) { return std::string(info.param.name); });
