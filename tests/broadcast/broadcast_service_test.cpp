// Broadcasts through the web client against the simulated service: a
// sending limit that bites part-way, a refused recipient, an exit and a
// second run after a login that renamed everyone, a corrupt record. Every
// friend must end up with the text exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/client_notices.h"
#include "bridge/window_bridge.h"
#include "broadcast/broadcast.h"
#include "broadcast/broadcast_record.h"
#include "broadcast/message_file.h"
#include "chat/login_prompt.h"
#include "chat/web/web_chat_client.h"
#include "sim/simulated_service.h"
#include "tests/support/file_rights.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kText = "周六爬山，\n早上八点集合。";

// The account: five friends, two of them of the same names.
json scenario()
{
    auto person = [](const char* user, const char* nick, const char* remark) {
        return json{{"UserName", user}, {"NickName", nick}, {"RemarkName", remark}};
    };
    return {
        {"account", {{"UserName", "@me"}, {"NickName", "小林"}}},
        {"contacts", json::array({person("@zhang", "张伟", "老张"), person("@twin1", "双胞胎", "小双"),
                                  person("@li", "李娜", ""), person("@twin2", "双胞胎", "小双"),
                                  person("@wang", "王芳", "芳芳"),
                                  {{"UserName", "filehelper"}, {"NickName", "文件传输助手"}}})},
        {"login", {{"scan_after_ms", 0}, {"confirm_after_ms", 0}, {"hold_ms", 300}}},
    };
}
const std::vector<std::string> kFriends = {"@zhang", "@twin1", "@li", "@twin2", "@wang"};

class BroadcastAgainstTheService : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_.write(kMessageFile, kText);
        WindowBridge window;
        window.write_log = [this](const LogWrite& w) {
            {
                std::lock_guard lock(mutex_);
                log_ += w.text;
            }
            changed_.notify_all();
        };
        // Shorter than the program's half second, so the suite stays quick;
        // exit cuts it short all the same. From the pause numbered
        // long_pause_from_ on, far longer than any machine's delay.
        window.pause = [this] {
            const int n = ++pauses_;
            plain_pause(long_pause_from_ > 0 && n >= long_pause_from_ ? 30s : pace_);
        };
        install_window_bridge(window);
    }

    void TearDown() override
    {
        EXPECT_TRUE(stop_broadcast(5s));
        cut_pauses_short(false);
        install_window_bridge({});
        client_.reset();
        if (sim_)
            sim_->stop();
    }

    void start_service(const json& sc)
    {
        sim_ = std::make_unique<sim::SimulatedService>(sc);
        sim_->start();
    }

    // A client as the program builds one, with short pauses for the limit.
    void new_client()
    {
        WebClientSettings s;
        s.connect_timeout = 2s;
        s.long_poll_timeout = 5s;
        s.request_timeout = 3s;
        s.first_send_pause = 100ms;
        s.longest_send_pause = 400ms;
        s.send_patience = 20s;
        s.first_send_gap = 100ms;
        s.shortest_send_gap = 20ms;
        new_client(s);
    }
    void new_client(const WebClientSettings& s)
    {
        client_.reset();
        client_ = std::make_unique<WebChatClient>(sim_->origin(), prompt_, ".tavrin-login", s);
        client_->set_notices(&notices_);
        install_chat_client(*client_);
    }

    std::string log() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }
    void clear_log()
    {
        std::lock_guard lock(mutex_);
        log_.clear();
    }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return log_.find(text) != std::string::npos; });
    }

    // Runs one broadcast to the friends on its thread, as a click does, to its summary.
    void broadcast_to_friends()
    {
        const size_t summaries = count_in_log("遍发好友结束");
        // The one before may still be taking its last step after its summary.
        bool started = false;
        for (int i = 0; i < 500 && !(started = start_broadcast(BroadcastAudience::Friends)); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(started);
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return count(log_, "遍发好友结束") > summaries; })) << log_;
    }

    static size_t count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    size_t count_in_log(const std::string& part) const
    {
        std::lock_guard lock(mutex_);
        return count(log_, part);
    }

    std::vector<json> events(const std::string& kind) const { return sim_->transcript_of(kind); }

    // How many texts each friend got, by the scenario's names whatever the login called them.
    std::map<std::string, int> texts_per_friend() const
    {
        std::map<std::string, int> out;
        for (const json& e : events("text"))
            ++out[e.value("known_as", e["to"].get<std::string>())];
        return out;
    }
    std::map<std::string, int> each_once() const
    {
        std::map<std::string, int> out;
        for (const std::string& f : kFriends)
            out[f] = 1;
        return out;
    }

    testing::ScratchDir dir_;
    std::unique_ptr<sim::SimulatedService> sim_;
    std::unique_ptr<WebChatClient> client_;
    InlineLoginPrompt prompt_;
    LogNotices notices_;
    std::chrono::milliseconds pace_{50};
    std::atomic<int> pauses_{0};
    int long_pause_from_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string log_;
};

TEST_F(BroadcastAgainstTheService, ALimitThatBitesPartWayStillReachesEveryoneOnceWithThePausesInTheLog)
{
    json sc = scenario();
    sc["limits"] = {{"send_burst", 2}, {"send_refill_ms", 400}};
    start_service(sc);
    new_client();
    ::testing::internal::CaptureStderr();
    broadcast_to_friends();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(texts_per_friend(), each_once());
    const std::vector<json> rejected = events("rejected");
    ASSERT_FALSE(rejected.empty()) << "the limit never bit";
    for (const json& e : rejected)
        EXPECT_EQ(e["reason"], "rate limit");
    EXPECT_NE(log().find("\n 发送太频繁，1 秒后重试"), std::string::npos) << log();
    EXPECT_NE(err.find("as too fast"), std::string::npos) << err;
    EXPECT_EQ(log().find("发送失败"), std::string::npos) << log();
    EXPECT_TRUE(log().ends_with("\n 遍发好友结束：已发送 5/5")) << log();
    EXPECT_FALSE(std::filesystem::exists(kBroadcastRecordFile));
}

// The two shapes of the limit that users describe, at a tenth of the
// bench's scale: a budget that refills, and one that blocks once spent.
struct LimitShape {
    const char* name;
    json limits;
    int friends;
    size_t most_refused;  // what the pace allows
};

void PrintTo(const LimitShape& c, std::ostream* os) { *os << c.name; }

class BroadcastUnderTheLimit : public BroadcastAgainstTheService, public ::testing::WithParamInterface<LimitShape> {};

TEST_P(BroadcastUnderTheLimit, ReachesEveryoneOnceKnockingSeldom)
{
    json sc = scenario();
    json contacts = json::array();
    for (int i = 0; i < GetParam().friends; ++i) {
        const std::string n = std::to_string(100 + i);
        contacts.push_back({{"UserName", "@p" + n}, {"NickName", "友" + n}, {"RemarkName", "备" + n}});
    }
    sc["contacts"] = contacts;
    sc["limits"] = GetParam().limits;
    start_service(sc);
    WebClientSettings s;
    s.connect_timeout = 2s;
    s.long_poll_timeout = 5s;
    s.request_timeout = 3s;
    s.first_send_pause = 1s;
    s.longest_send_pause = 30s;
    s.first_send_gap = 200ms;
    s.shortest_send_gap = 50ms;
    new_client(s);
    ::testing::internal::CaptureStderr();
    broadcast_to_friends();
    ::testing::internal::GetCapturedStderr();

    std::map<std::string, int> each_once;
    for (const json& c : contacts)
        each_once[c["UserName"]] = 1;
    EXPECT_EQ(texts_per_friend(), each_once);
    EXPECT_LE(events("rejected").size(), GetParam().most_refused);
    EXPECT_TRUE(log().ends_with("\n 遍发好友结束：已发送 " + std::to_string(GetParam().friends) + "/"
                                + std::to_string(GetParam().friends)))
        << log();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BroadcastUnderTheLimit,
    ::testing::Values(
        // Five, then one every 250 ms: the learnt gap meets it at most three
        // times (sending on after each pause as before, five times).
        LimitShape{"Refilling", {{"send_burst", 5}, {"send_refill_ms", 250}}, 30, 3},
        // Four, then nothing for 1.5 s from the first refused: the pause of
        // 1 s is refused, the next of 2 s lets through, two refusals a block.
        LimitShape{"Blocking", {{"send_burst", 4}, {"block_ms", 1500}}, 12, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BroadcastAgainstTheService, ARefusedRecipientIsNamedSkippedAndReachedByTheNextBroadcast)
{
    json sc = scenario();
    // The second of the two friends of the same names; the first is reached.
    sc["faults"] = {{"requests", json::array({{{"path", "webwxsendmsg"}, {"to", "@twin2"}, {"answer", "ret"},
                                               {"ret", 1204}}})}};
    start_service(sc);
    new_client();
    ::testing::internal::CaptureStderr();
    broadcast_to_friends();
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log().find("\n双胞胎:@twin2\n 发送失败：小双（1204）\n\n4:发送给:芳芳"), std::string::npos) << log();
    EXPECT_TRUE(log().ends_with("\n 遍发好友结束：已发送 4/5，1 个失败")) << log();

    clear_log();
    broadcast_to_friends();
    EXPECT_EQ(log(), "\n 遍发好友\n 继续未完成的遍发好友：已发送 4/5\n\n4:发送给:小双 信息: " + kText
                         + "\n双胞胎:@twin2\n 遍发好友结束：已发送 5/5");
    EXPECT_EQ(texts_per_friend(), each_once());
}

TEST_F(BroadcastAgainstTheService, StoppedByExitAndFinishedByAnotherRunAfterALoginThatRenamedEveryone)
{
    json sc = scenario();
    sc["login"]["rename_each_login"] = true;
    start_service(sc);
    new_client();
    long_pause_from_ = 2;
    ASSERT_TRUE(start_broadcast(BroadcastAudience::Friends));
    // Exit during the pause after the second send.
    ASSERT_TRUE(sim_->wait_for_event([](const json& e) { return e.value("event", "") == "text" && e["to"] == "@twin1"; },
                                     10s));
    // The service has the text; the broadcast knows it once its answer is read and the
    // pause begins. A stop before that leaves a send whose outcome nobody knows.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         pauses_ < 2 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(pauses_.load(), 2);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_broadcast(20s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s) << "the pause ran on";
    long_pause_from_ = 0;
    EXPECT_EQ(events("text").size(), 2u);
    EXPECT_EQ(log().find("结束"), std::string::npos) << "exit ends a broadcast silently: " << log();

    // The next run: a new client, no kept login, so a fresh QR login, and the service renames everyone.
    std::filesystem::remove(".tavrin-login");
    new_client();
    pace_ = 50ms;
    clear_log();
    broadcast_to_friends();

    const std::vector<json> logins = events("login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1]["how"], "qr");
    for (const json& e : events("text")) {
        if (e["t_ms"] > logins[1]["t_ms"]) {
            EXPECT_TRUE(e.contains("known_as")) << "sent to a name of the earlier login: " << e.dump();
        }
    }
    EXPECT_EQ(texts_per_friend(), each_once());
    EXPECT_NE(log().find("\n 继续未完成的遍发好友：已发送 2/5\n\n2:发送给:"), std::string::npos) << log();
    EXPECT_TRUE(log().ends_with("\n 遍发好友结束：已发送 5/5")) << log();
    EXPECT_FALSE(std::filesystem::exists(kBroadcastRecordFile));
}

TEST_F(BroadcastAgainstTheService, ACorruptRecordStartsAfresh)
{
    start_service(scenario());
    new_client();
    dir_.write(kBroadcastRecordFile, "{\"format\":1,\"friends\":{\"text\":");
    testing::give_rights(kBroadcastRecordFile, testing::Rights::OwnerOnly);  // a file of ours, only its content is wrong
    ::testing::internal::CaptureStderr();
    broadcast_to_friends();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find(std::string("broadcast record ") + kBroadcastRecordFile), std::string::npos) << err;
    EXPECT_EQ(log().find("继续未完成"), std::string::npos) << log();
    EXPECT_EQ(texts_per_friend(), each_once());
    EXPECT_FALSE(std::filesystem::exists(kBroadcastRecordFile));
}

}  // namespace
}  // namespace tavrin
