/*
 * Checks that a scenario is validated before a SimulatedService runs it: each spoiled copy of the
 * base scenario must throw ScenarioError naming the offending key path. Files that fail to parse
 * or nest too deep must name the file, line and column. The shipped demo scenario must hold the
 * contact kinds and message kinds it shows. Running services are also checked: the transcript file
 * gets one flushed line per event while the service still runs, and secrets() lists every token
 * handed out, the friend-request ticket included, but not the QR uuid.
 */
#include "tests/sim/sim_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

using namespace simtest;
using tavrin::sim::ScenarioError;
namespace fs = std::filesystem;

namespace {

// Builds a service from the scenario and returns the ScenarioError message, or an empty string
// when construction succeeds; an accepted service is destroyed at once. Any other exception type
// escapes and fails the calling test.
std::string error_of(const json& scenario) {
    try {
        SimulatedService svc(scenario);
    } catch (const ScenarioError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// A spoil function changes a fresh copy of the base scenario in one way. Top-level keys are
// expected quoted in the message, and nested ones as a dotted path with indices, such as
// contacts[4].MemberList[2].Remark.
struct BadScenario {
    const char* name;
    std::function<void(json&)> spoil;
    const char* names;  // what the message must name
};

class ScenarioErrors : public ::testing::TestWithParam<BadScenario> {};

TEST_P(ScenarioErrors, NameTheKeyOrThePlace) {
    json sc = base_scenario();
    GetParam().spoil(sc);
    std::string what = error_of(sc);
    // Asserting first means an accepted scenario fails with its dump rather than with a confusing
    // search in an empty message.
    ASSERT_FALSE(what.empty()) << "accepted: " << sc.dump();
    EXPECT_NE(what.find(GetParam().names), std::string::npos) << what;
}

// Rows cover unknown and misspelled keys, wrong types, bad ranges and contradictions. The limits
// rows show that send_burst goes with either send_refill_ms or block_ms, never both. send_burst
// must be above zero, and block_ms must not be zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioErrors,
    ::testing::Values(
        BadScenario{"UnknownTopLevelKey", [](json& s) { s["contact"] = json::array(); }, "\"contact\""},
        BadScenario{"UnknownLoginKey", [](json& s) { s["login"]["scan_after"] = 1; }, "login.scan_after"},
        BadScenario{"MisspelledContactField", [](json& s) { s["contacts"][0]["Nickname"] = "x"; },
                    "contacts[0].Nickname"},
        BadScenario{"ContactWithoutNickName", [](json& s) { s["contacts"][1].erase("NickName"); },
                    "contacts[1].NickName"},
        BadScenario{"MemberField", [](json& s) { s["contacts"][4]["MemberList"][2]["Remark"] = "x"; },
                    "contacts[4].MemberList[2].Remark"},
        BadScenario{"RepeatedUserName", [](json& s) { s["contacts"][1]["UserName"] = friend_a(); },
                    "contacts[1].UserName"},
        BadScenario{"AccountMissing", [](json& s) { s.erase("account"); }, "\"account\""},
        BadScenario{"WrongType", [](json& s) { s["login"]["hold_ms"] = "25000"; }, "login.hold_ms"},
        BadScenario{"NegativeTime", [](json& s) { s["login"]["qr_expire_ms"] = -1; }, "login.qr_expire_ms"},
        BadScenario{"ConfirmBeforeScan",
                    [](json& s) {
                        // A confirm time earlier than the scan time is refused, and the message
                        // names the confirm key, not the scan key.
                        s["login"]["scan_after_ms"] = 500;
                        s["login"]["confirm_after_ms"] = 100;
                    },
                    "login.confirm_after_ms"},
        BadScenario{"RefuseWithRetZero", [](json& s) { s["login"]["refuse"] = {{"ret", 0}}; }, "login.refuse.ret"},
        BadScenario{"ModesNotAList", [](json& s) { s["login"]["modes"] = "desktop"; }, "login.modes"},
        BadScenario{"UnknownMode", [](json& s) { s["login"]["modes"] = {"desktop", "mobile"}; }, "login.modes[1]"},
        BadScenario{"ModeNotAString", [](json& s) { s["login"]["modes"] = {1}; }, "login.modes[0]"},
        BadScenario{"RepeatedMode", [](json& s) { s["login"]["modes"] = {"web", "desktop", "web"}; },
                    "login.modes[2]"},
        BadScenario{"IncomingWithoutMsgType",
                    [](json& s) { s["incoming"] = json::array({{{"message", {{"FromUserName", friend_a()}}}}}); },
                    "incoming[0].message.MsgType"},
        BadScenario{"IncomingUnknownField",
                    [](json& s) {
                        // Every other field of this entry is valid, so the only fault is the
                        // unknown Text field inside the message.
                        s["incoming"] = json::array(
                            {{{"after_ms", 1}, {"message", {{"FromUserName", "x"}, {"MsgType", 1}, {"Text", ""}}}}});
                    },
                    "incoming[0].message.Text"},
        BadScenario{"RecommendInfoField",
                    [](json& s) {
                        // Keys are checked inside RecommendInfo too, and the message carries the
                        // full path down to the nested key.
                        s["incoming"] = json::array({{{"message",
                                                       {{"FromUserName", "fmessage"},
                                                        {"MsgType", 37},
                                                        {"RecommendInfo", {{"Tiket", "t"}}}}}}});
                    },
                    "incoming[0].message.RecommendInfo.Tiket"},
        BadScenario{"IncomingEntryKey", [](json& s) { s["incoming"] = json::array({{{"afterms", 1}}}); },
                    "incoming[0].afterms"},
        BadScenario{"FaultPath",
                    [](json& s) { s["faults"] = {{"requests", json::array({{{"path", "webwxfoo"}, {"answer", "drop"}}})}}; },
                    "faults.requests[0].path"},
        BadScenario{"FaultAnswer",
                    [](json& s) { s["faults"] = {{"requests", json::array({{{"path", "synccheck"}, {"answer", "slow"}}})}}; },
                    "faults.requests[0].answer"},
        BadScenario{"DelayWithoutMs",
                    [](json& s) { s["faults"] = {{"requests", json::array({{{"path", "synccheck"}, {"answer", "delay"}}})}}; },
                    "faults.requests[0].delay_ms"},
        BadScenario{"SelectorOffSynccheck",
                    [](json& s) { s["faults"] = {{"requests", json::array({{{"path", "webwxsync"}, {"answer", "selector"}}})}}; },
                    "faults.requests[0].answer"},
        BadScenario{"IncomingRawAndMessage",
                    [](json& s) {
                        // An entry carrying both raw and message is refused as a whole, so the
                        // message names only the entry.
                        s["incoming"] = json::array(
                            {{{"raw", 1}, {"message", {{"FromUserName", "x"}, {"MsgType", 1}}}}});
                    },
                    "incoming[0]"},
        BadScenario{"FaultsKey", [](json& s) { s["faults"] = {{"end_after_ms", 5}}; }, "faults.end_after_ms"},
        BadScenario{"RetWithoutItsCode",
                    [](json& s) { s["faults"] = {{"requests", json::array({{{"path", "webwxsendmsg"}, {"answer", "ret"}}})}}; },
                    "faults.requests[0].ret"},
        BadScenario{"RetZero",
                    [](json& s) {
                        // The "ret" answer needs a non-zero ret; a ret of 0 is refused the same
                        // way as a missing one.
                        s["faults"] = {{"requests", json::array({{{"path", "webwxsendmsg"}, {"answer", "ret"}, {"ret", 0}}})}};
                    },
                    "faults.requests[0].ret"},
        BadScenario{"RecipientOfNoSend",
                    [](json& s) {
                        // A "to" recipient is refused on a webwxsync fault.
                        s["faults"] = {{"requests", json::array({{{"path", "webwxsync"}, {"answer", "drop"}, {"to", "@x"}}})}};
                    },
                    "faults.requests[0].to"},
        BadScenario{"LimitsWithoutRefill", [](json& s) { s["limits"] = {{"send_burst", 5}}; }, "limits.send_refill_ms"},
        BadScenario{"LimitsEmptyBucket", [](json& s) { s["limits"] = {{"send_burst", 0}, {"send_refill_ms", 5}}; },
                    "limits.send_burst"},
        BadScenario{"LimitsKey", [](json& s) { s["limits"] = {{"burst", 5}}; }, "limits.burst"},
        BadScenario{"LimitsOfBothShapes",
                    [](json& s) { s["limits"] = {{"send_burst", 5}, {"send_refill_ms", 5}, {"block_ms", 5}}; },
                    "limits.block_ms"},
        BadScenario{"LimitsBlockZero", [](json& s) { s["limits"] = {{"send_burst", 5}, {"block_ms", 0}}; },
                    "limits.block_ms"},
        BadScenario{"RenameNotABoolean", [](json& s) { s["login"]["rename_each_login"] = 1; }, "login.rename_each_login"},
        BadScenario{"NotAnObject", [](json& s) { s = json::array(); }, "object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScenarioFile, MalformedJsonNamesLineAndColumn) {
    TempDir dir;
    std::string path = dir.write("broken.json", "{\n  \"account\": {\"UserName\": \"@a\",\n    \"NickName\" \"x\"}\n}\n");
    try {
        SimulatedService::load_scenario(path);
        FAIL() << "accepted";
    } catch (const ScenarioError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find(path), std::string::npos) << what;
        EXPECT_NE(what.find("line 3, column 18"), std::string::npos) << what;  // where the parser stopped
        EXPECT_NE(what.find("expected ':'"), std::string::npos) << what;
    }
}

// Checks that a file nesting past 64 levels is refused with its path, line and column, and that
// brackets inside string values are not counted.
TEST(ScenarioFile, NestingPastTheBoundNamesLineAndColumnAndIsNotBuilt) {
    TempDir dir;
    // Deep inside a field that is copied once read: built, it would run the stack out.
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    const std::string third = "  \"RecommendInfo\": {\"UserName\": ";
    std::string path = dir.write("deep.json", "{\"account\": {\"UserName\": \"@a\", \"NickName\": \"x\"},\n"
                                              " \"incoming\": [{\"message\": {\"FromUserName\": \"@b\", \"MsgType\": 37,\n" +
                                                  third + deep + "}}}]}\n");
    try {
        SimulatedService::load_scenario(path);
        FAIL() << "accepted";
    } catch (const ScenarioError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find(path), std::string::npos) << what.substr(0, 300);
        EXPECT_NE(what.find("deeper than 64"), std::string::npos) << what.substr(0, 300);
        // Five levels are open when the run starts: its 60th bracket opens the 65th.
        EXPECT_NE(what.find("line 3, column " + std::to_string(third.size() + 60)), std::string::npos)
            << what.substr(0, 300);
    }
    // Brackets inside strings are text, however many.
    json sc = base_scenario();
    // In the dumped file the embedded quote is escaped, so the depth count must skip string
    // contents and their escapes. The loaded NickName must equal the original exactly.
    sc["account"]["NickName"] = std::string(100, '[') + "\"{{";
    EXPECT_EQ(SimulatedService::load_scenario(dir.write("text.json", sc.dump()))["account"]["NickName"],
              sc["account"]["NickName"]);
}

// A file that cannot be read must be named in the message. A validation error in a file that does
// load must name both the path and the key path.
TEST(ScenarioFile, AnUnreadableFileAndABadKeyNameTheFile) {
    TempDir dir;
    try {
        SimulatedService::load_scenario((dir.path / "missing.json").string());
        FAIL() << "accepted";
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.json"), std::string::npos);
    }
    json sc = base_scenario();
    sc["login"]["hold"] = 1;
    std::string path = dir.write("typo.json", sc.dump());
    try {
        SimulatedService::load_scenario(path);
        FAIL() << "accepted";
    } catch (const ScenarioError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find(path), std::string::npos) << what;
        EXPECT_NE(what.find("login.hold"), std::string::npos) << what;
    }
}

// Loads the shipped demo file, checks that a service accepts it, and counts its contacts by kind.
// A "@@" prefix marks a group, and a VerifyFlag with bit 8 set marks an official account, so 24
// counts and 16 does not. "filehelper" counts on its own, and everything else counts as a friend.
// A group is tested first, so a group with the bit still counts as a group.
TEST(DemoScenario, HoldsWhatTheDemoShows) {
    json sc = SimulatedService::load_scenario(TAVRIN_SOURCE_DIR "/demo/scenario.json");
    ASSERT_NO_THROW(SimulatedService{sc});
    EXPECT_EQ(sc["login"]["scan_after_ms"], 1500);
    EXPECT_EQ(sc["login"]["confirm_after_ms"], 3000);
    EXPECT_EQ(sc["login"]["honour_kept_state"], true);

    int friends = 0, without_remark = 0, emoji_names = 0, groups = 0, official = 0, filehelper = 0;
    std::set<std::string> group_names;
    for (const auto& c : sc["contacts"]) {
        std::string name = c["UserName"];
        // rfind at position 0 works here as a starts-with test.
        if (name.rfind("@@", 0) == 0) {
            ++groups;
            group_names.insert(name);
            EXPECT_GE(c["MemberList"].size(), 3u);
        } else if (c.value("VerifyFlag", 0) & 8) {
            ++official;
        } else if (name == "filehelper") {
            ++filehelper;
        } else {
            ++friends;
            // A missing RemarkName counts as empty. Emoji names are recognised by the span markup
            // in the NickName.
            without_remark += c.value("RemarkName", "").empty();
            emoji_names += c["NickName"].get<std::string>().find("<span class=\"emoji emoji") != std::string::npos;
        }
    }
    EXPECT_GE(friends, 4);
    EXPECT_GE(without_remark, 1);
    EXPECT_GE(emoji_names, 2);
    EXPECT_EQ(groups, 2);
    EXPECT_GE(official, 1);
    EXPECT_EQ(filehelper, 1);

    // (MsgType, AppMsgType, with Url) seen, per scope.
    std::set<std::tuple<int, int, bool>> one_to_one, in_group;
    bool request = false;
    for (const auto& item : sc["incoming"]) {
        const json& m = item["message"];
        auto kind = std::make_tuple(m["MsgType"].get<int>(), m.value("AppMsgType", 0), !m.value("Url", "").empty());
        (group_names.count(m["FromUserName"]) ? in_group : one_to_one).insert(kind);
        if (m["MsgType"] == 37) {
            request = true;
            EXPECT_FALSE(m["RecommendInfo"]["UserName"].get<std::string>().empty());
            EXPECT_FALSE(m["RecommendInfo"]["Ticket"].get<std::string>().empty());
        }
    }
    EXPECT_TRUE(request);
    // A value of -1 for app or url matches anything. A url of 0 or 1 is compared as a bool, so
    // has(s, 1, -1, 0) matches a text without Url and has(s, 1, -1, 1) a text with one.
    auto has = [](const auto& set, int type, int app = -1, int url = -1) {
        for (const auto& [t, a, u] : set)
            if (t == type && (app < 0 || a == app) && (url < 0 || u == static_cast<bool>(url))) return true;
        return false;
    };
    // Every kind must appear in both scopes. Map and video each accept either of two forms, and
    // system notes accept 10002 or 9999.
    for (const auto* scope : {&one_to_one, &in_group}) {
        EXPECT_TRUE(has(*scope, 1, -1, 0)) << "text";
        EXPECT_TRUE(has(*scope, 1, -1, 1) || has(*scope, 48)) << "map";
        EXPECT_TRUE(has(*scope, 3)) << "picture";
        EXPECT_TRUE(has(*scope, 34)) << "recording";
        EXPECT_TRUE(has(*scope, 43) || has(*scope, 62)) << "video";
        EXPECT_TRUE(has(*scope, 49, 5)) << "sharing";
        EXPECT_TRUE(has(*scope, 49, 6)) << "attachment";
        EXPECT_TRUE(has(*scope, 10000)) << "note";
        EXPECT_TRUE(has(*scope, 10002) || has(*scope, 9999)) << "system";
    }
}

TEST_F(SimTest, TheTranscriptFileHasOneFlushedLinePerEvent) {
    TempDir dir;
    start();
    std::string path = (dir.path / "transcript.jsonl").string();
    // The file is set after start and before login, so it receives all three events of this test.
    svc->set_transcript_file(path);
    Live l = login();
    ASSERT_EQ(ret_of(send_text(l, friend_a(), "一")), 0);
    // The send to an unknown user records a rejected event and no text event, which makes three
    // lines in all.
    EXPECT_NE(ret_of(send_text(l, "@nobody", "二")), 0);

    std::ifstream in(path);
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    // The file is read while the service still runs, so matching transcript() shows each event was
    // written and flushed when recorded.
    EXPECT_EQ(lines, svc->transcript()) << "written as it happens, before the service stops";
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["event"], "login");
    EXPECT_EQ(lines[1]["event"], "text");
    EXPECT_EQ(lines[1]["content"], "一");
    EXPECT_EQ(lines[2]["event"], "rejected");
    EXPECT_LE(lines[0]["t_ms"].get<int64_t>(), lines[2]["t_ms"].get<int64_t>());

    // The text event was recorded before this call and is still found within 10 ms. No verify
    // event ever happens, so the wait gives up after 50 ms.
    EXPECT_TRUE(svc->wait_for_event([](const json& e) { return e["event"] == "text"; }, std::chrono::milliseconds(10)));
    EXPECT_FALSE(svc->wait_for_event([](const json& e) { return e["event"] == "verify"; }, std::chrono::milliseconds(50)));
}

// Checks that secrets() covers the XML tokens, the three ticket cookies, the redirect ticket and a
// friend-request ticket from the scenario that was never delivered. The uuid and the empty string
// must not appear.
TEST_F(SimTest, SecretsListEveryTokenHandedOutButNotTheQrUuid) {
    json sc = base_scenario();
    sc["incoming"] = json::array({{{"message",
                                    {{"FromUserName", "fmessage"},
                                     {"MsgType", 37},
                                     {"RecommendInfo", {{"UserName", "@r1"}, {"Ticket", "v2_secret@stranger"}}}}}}});
    start(sc);
    std::string uuid = new_uuid();
    std::string answer = poll(uuid, 1);
    std::string path = redirect_path(answer);
    // Takes the text after "ticket=" (7 characters) up to the path's first '&'; this cuts out the
    // ticket only when that '&' follows it.
    std::string ticket = path.substr(path.find("ticket=") + 7, path.find('&') - path.find("ticket=") - 7);
    auto res = cli->Get((path + "&fun=new&version=v2").c_str());
    ASSERT_TRUE(res);
    auto secrets = svc->secrets();
    std::set<std::string> set(secrets.begin(), secrets.end());
    for (const char* tag : {"wxsid", "skey", "pass_ticket", "wxuin"})
        EXPECT_TRUE(set.count(xml_tag(res->body, tag))) << tag;
    std::string cookies = cookie_header(res);
    for (const char* name : {"webwx_data_ticket=", "webwx_auth_ticket=", "webwxuvid="}) {
        // A cookie value runs from just after its name to the next ';'. If there is no ';', find
        // gives npos and substr takes the rest.
        auto at = cookies.find(name) + std::string(name).size();
        EXPECT_TRUE(set.count(cookies.substr(at, cookies.find(';', at) - at))) << name;
    }
    EXPECT_TRUE(set.count(ticket));
    EXPECT_TRUE(set.count("v2_secret@stranger"));
    EXPECT_FALSE(set.count(uuid));
    EXPECT_FALSE(set.count(""));
}
