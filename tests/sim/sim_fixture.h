// A plain HTTP client walking the protocol against the simulated service, so that
// the tests read as the requests a client makes.
#pragma once

#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/simulated_service.h"

namespace simtest {

using json = nlohmann::json;

// A fresh folder for a test's files, removed with everything in it when it goes.
struct TempDir {
    // A folder under the system temporary directory, made by this object and removed by its
    // destructor.
    std::filesystem::path path;
    // create_directory returns false when the name already exists, so the loop draws again until
    // it has made a new folder.
    TempDir() {
        std::random_device random;
        do {
            path = std::filesystem::temp_directory_path() / ("tavrin-sim-test-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(path));
    }
    ~TempDir() {
        // The error_code overload reports failures instead of throwing, so the destructor never
        // throws.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string write(const std::string& name, const std::string& text) const {
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is returned. Binary mode writes the text byte for byte, with no newline translation.
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
};
using tavrin::sim::SimulatedService;
// The prefix of every protocol endpoint, after the service's origin.
inline const std::string kBin = "/cgi-bin/mmwebwx-bin/";

inline std::string own_name() { return "@0wn0000000000000000000000000001"; }
inline std::string friend_a() { return "@fa000000000000000000000000000001"; }
inline std::string friend_b() { return "@fb000000000000000000000000000002"; }
inline std::string group_g() { return "@@9900000000000000000000000000000000000000000000000000000000000001"; }
inline std::string member_m() { return "@mm000000000000000000000000000003"; }

// A small account; logins are confirmed at the first poll and long polls held briefly.
inline json base_scenario() {
    // member_m appears only in the group's MemberList, not among the contacts, and friend_a has a
    // DisplayName there that differs from its NickName.
    return {
        {"account", {{"UserName", own_name()}, {"NickName", "本人"}}},
        {"contacts",
         json::array({
             {{"UserName", friend_a()}, {"NickName", "张三"}, {"RemarkName", "老张"}},
             {{"UserName", friend_b()}, {"NickName", "李四<span class=\"emoji emoji1f525\"></span>"}},
             {{"UserName", "filehelper"}, {"NickName", "文件传输助手"}},
             {{"UserName", "@0ff1c1a1000000000000000000000009"}, {"NickName", "新闻"}, {"VerifyFlag", 24}},
             {{"UserName", group_g()},
              {"NickName", "群一"},
              {"MemberList",
               json::array({{{"UserName", own_name()}, {"NickName", "本人"}},
                            {{"UserName", friend_a()}, {"NickName", "张三"}, {"DisplayName", "群里的张三"}},
                            {{"UserName", member_m()}, {"NickName", "王五"}}})}},
         })},
        {"login", {{"scan_after_ms", 0}, {"confirm_after_ms", 0}, {"hold_ms", 200}}},
    };
}

// What a client holds after a login.
struct Live {
    int64_t uin = 0;
    std::string sid, skey, pass_ticket;  // pass_ticket as the login page gave it (URL-encoded)
    // Sent both as DeviceID in BaseRequest and, unencoded, as deviceid in synccheck.
    std::string device = "e123456789012345";
    std::string cookie;                  // the Cookie header to send back
    json init;
};

inline std::string enc(const std::string& s) { return httplib::detail::encode_query_param(s); }

inline std::string xml_tag(const std::string& xml, const std::string& tag) {
    std::smatch m;
    // The non-greedy match takes the first closing tag. A missing tag and an empty tag both give
    // "", and since '.' does not match a newline, a value that spans lines is not found.
    if (std::regex_search(xml, m, std::regex("<" + tag + ">(.*?)</" + tag + ">"))) return m[1];
    return "";
}

// Joins the name=value part of each Set-Cookie header, dropping its attributes, so "a=1; Path=/"
// and "b=2" become "a=1; b=2". res must hold a response.
inline std::string cookie_header(const httplib::Result& res) {
    std::string out;
    for (const auto& [k, v] : res->headers)
        if (k == "Set-Cookie") out += (out.empty() ? "" : "; ") + v.substr(0, v.find(';'));
    return out;
}

class SimTest : public ::testing::Test {
protected:
    std::unique_ptr<SimulatedService> svc;
    std::unique_ptr<httplib::Client> cli;

    void start(const json& scenario = base_scenario()) {
        svc = std::make_unique<SimulatedService>(scenario);
        svc->start();
        cli = std::make_unique<httplib::Client>(svc->origin());
        // 15 seconds is well above the scenario's 200 ms hold, so a held long poll returns before
        // the client gives up.
        cli->set_read_timeout(std::chrono::seconds(15));
    }

    void TearDown() override {
        // The client goes first, then the service is stopped; svc is null when start() was never
        // called.
        cli.reset();
        if (svc) svc->stop();
    }

    std::string get_body(const std::string& path) {
        auto res = cli->Get(path.c_str());
        // This fixed text matches none of the parsers below, so code_of gives -1 for it.
        if (!res) return "<transport error>";
        return res->body;
    }

    std::string new_uuid() {
        std::smatch m;
        std::string body = get_body("/jslogin?appid=wx782c26e4c19acffb&fun=new&lang=zh_CN&_=1");
        // Returns "" when the answer does not carry code 200 with a uuid.
        if (!std::regex_search(body, m, std::regex("window.QRLogin.code = 200; window.QRLogin.uuid = \"([^\"]+)\";")))
            return "";
        return m[1];
    }

    std::string poll(const std::string& uuid, int tip = 0) {
        return get_body(kBin + "login?loginicon=true&uuid=" + enc(uuid) + "&tip=" + std::to_string(tip) + "&r=1&_=1");
    }

    static int code_of(const std::string& answer) {
        std::smatch m;
        // Anchored at the start of the answer; -1 when it is not a code answer.
        if (std::regex_search(answer, m, std::regex("^window.code=(\\d+);"))) return std::stoi(m[1]);
        return -1;
    }

    static std::string redirect_of(const std::string& answer) {
        std::smatch m;
        if (std::regex_search(answer, m, std::regex("window.redirect_uri=\"([^\"]+)\";"))) return m[1];
        return "";
    }

    // The confirmed code's redirect, as a path on the service's origin.
    std::string redirect_path(const std::string& answer) {
        std::string uri = redirect_of(answer);
        // rfind(origin, 0) == 0 checks that the URI starts with the origin; the origin is then cut
        // off, leaving the path and query.
        EXPECT_EQ(uri.rfind(svc->origin(), 0), 0u) << uri;
        return uri.substr(svc->origin().size());
    }

    // The whole login: QR code, poll, login page, webwxinit.
    Live login() {
        Live live;
        std::string uuid = new_uuid();
        std::string answer;
        // Polls at most 50 times and stops at the first code 200; only the first poll sends tip=1.
        for (int i = 0; i < 50 && code_of(answer) != 200; ++i) answer = poll(uuid, i == 0);
        EXPECT_EQ(code_of(answer), 200) << answer;
        auto res = cli->Get((redirect_path(answer) + "&fun=new&version=v2").c_str());
        EXPECT_TRUE(res);
        if (!res) return live;
        EXPECT_EQ(xml_tag(res->body, "ret"), "0") << res->body;
        live.sid = xml_tag(res->body, "wxsid");
        live.skey = xml_tag(res->body, "skey");
        live.pass_ticket = xml_tag(res->body, "pass_ticket");
        // std::stoll throws when wxuin is missing or not a number, which ends the test.
        live.uin = std::stoll(xml_tag(res->body, "wxuin"));
        // These cookies are what every later request sends back.
        live.cookie = cookie_header(res);
        // An empty body, so post() adds the BaseRequest.
        live.init = post(live, "webwxinit?r=-1&lang=zh_CN", {});
        return live;
    }

    json base(const Live& l) const {
        return {{"Uin", l.uin}, {"Sid", l.sid}, {"Skey", l.skey}, {"DeviceID", l.device}};
    }

    // POST under /cgi-bin/mmwebwx-bin/ with BaseRequest (unless the body has one) and the cookies.
    json post(const Live& l, const std::string& path_and_query, json body) {
        // A BaseRequest already in the body is kept, so a test can send a spoiled one.
        if (!body.contains("BaseRequest")) body["BaseRequest"] = base(l);
        // pass_ticket is appended as the login page gave it, already encoded. The separator
        // depends on the path: "webwxinit?r=-1&lang=zh_CN" gets "&pass_ticket=...", a path with no
        // query gets "?pass_ticket=...".
        return post_raw(l.cookie, kBin + path_and_query + (path_and_query.find('?') == std::string::npos ? "?" : "&") +
                                      "pass_ticket=" + l.pass_ticket,
                        body.dump());
    }

    json post_raw(const std::string& cookie, const std::string& path, const std::string& body) {
        httplib::Headers h = {{"Cookie", cookie}};
        auto res = cli->Post(path.c_str(), h, body, "application/json;charset=UTF-8");
        // Neither this nor the unparsable answer below has a BaseResponse, so ret_of gives -9999
        // for both.
        if (!res) return {{"transport", "error"}};
        json j = json::parse(res->body, nullptr, false);
        return j.is_discarded() ? json{{"unparsable", res->body}} : j;
    }

    static int ret_of(const json& answer) {
        // -9999 marks an answer with no BaseResponse at all.
        if (!answer.contains("BaseResponse")) return -9999;
        return answer["BaseResponse"]["Ret"].get<int>();
    }

    std::string synccheck_query(const Live& l, const json& sync_key) {
        std::string keys;
        // Each key becomes Key_Val and they are joined with '|', so
        // [{Key:1,Val:100},{Key:2,Val:200}] gives "1_100|2_200", which is then URL-encoded.
        for (const auto& e : sync_key["List"])
            keys += (keys.empty() ? "" : "|") + std::to_string(e["Key"].get<int>()) + "_" +
                    std::to_string(e["Val"].get<int64_t>());
        return kBin + "synccheck?r=1&skey=" + enc(l.skey) + "&sid=" + enc(l.sid) + "&uin=" + std::to_string(l.uin) +
               "&deviceid=" + l.device + "&synckey=" + enc(keys) + "&_=1";
    }

    std::string synccheck(const Live& l, const json& sync_key) {
        httplib::Headers h = {{"Cookie", l.cookie}};
        auto res = cli->Get(synccheck_query(l, sync_key).c_str(), h);
        // The raw body, which is script text and not JSON; selector_of reads it.
        return res ? res->body : "<transport error>";
    }

    json sync(const Live& l, const json& sync_key) {
        return post(l, "webwxsync?sid=" + enc(l.sid) + "&skey=" + enc(l.skey) + "&lang=zh_CN",
                    {{"SyncKey", sync_key}, {"rr", -1}});
    }

    json send_text(const Live& l, const std::string& to, const std::string& text) {
        // LocalID and ClientMsgId are fixed, so every text sent by a test carries the same ids.
        return post(l, "webwxsendmsg?lang=zh_CN",
                    {{"Msg",
                      {{"Type", 1}, {"Content", text}, {"FromUserName", own_name()}, {"ToUserName", to},
                       {"LocalID", "17000000000001234"}, {"ClientMsgId", "17000000000001234"}}},
                     {"Scene", 0}});
    }

    // Every event of the given kind so far.
    std::vector<json> events(const std::string& kind) const { return svc->transcript_of(kind); }

    bool saw(const std::string& kind, const std::string& path) const {
        for (const auto& e : svc->transcript())
            if (e["event"] == kind && e.value("path", "") == path) return true;
        return false;
    }
};

// Gives "retcode/selector", so {retcode:"0",selector:"2"} becomes "0/2"; any other answer comes
// back prefixed with "malformed: ", so a failed comparison shows what was actually received.
inline std::string selector_of(const std::string& synccheck_answer) {
    std::smatch m;
    if (std::regex_search(synccheck_answer, m,
                          std::regex("^window.synccheck=\\{retcode:\"(\\d+)\",selector:\"(\\d+)\"\\}$")))
        return std::string(m[1]) + "/" + std::string(m[2]);
    return "malformed: " + synccheck_answer;
}

}  // namespace simtest
