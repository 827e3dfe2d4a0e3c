// The reply rules through the web client against a simulated service in
// which another automatic answerer sits, in a group and one to one, quoting
// our replies or not: the exchange ends within a few rounds with its one log
// line, the people around are still answered, and once the pause is over the
// answerer is answered again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "autoreply/auto_reply.h"
#include "autoreply/loop_guard.h"
#include "bridge/window_bridge.h"
#include "chat/login_prompt.h"
#include "chat/web/web_chat_client.h"
#include "sim/simulated_service.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The group's user name in the simulated service. It is the sender of group messages and the
// recipient of our group replies.
const std::string kGroup = "@@f000000000000000000000000000000000000000000000000000000000000001";

// The service's starting state: our account, a friend with a remark name, a second friend, and a
// group in which @bot has a display name. Scan and confirmation delays are zero.
json scenario()
{
    return {
        {"account", {{"UserName", "@me"}, {"NickName", "小林"}}},
        {"contacts",
         json::array({{{"UserName", "@bot"}, {"NickName", "自动小秘"}, {"RemarkName", "小秘"}},
                      {{"UserName", "@qiang"}, {"NickName", "阿强"}},
                      {{"UserName", kGroup},
                       {"NickName", "家庭群"},
                       {"MemberList", json::array({{{"UserName", "@me"}, {"NickName", "小林"}},
                                                   {{"UserName", "@bot"}, {"NickName", "自动小秘"},
                                                    {"DisplayName", "小秘书"}},
                                                   {{"UserName", "@aunt"}, {"NickName", "阿姨"}}})}}})},
        {"login", {{"scan_after_ms", 0}, {"confirm_after_ms", 0}, {"hold_ms", 300}}},
    };
}

// `group` picks the group or the one-to-one chat, and `quote` picks whether the simulated answerer
// quotes our reply.
struct Chat {
    const char* name;
    bool group;
    bool quote;
};

void PrintTo(const Chat& c, std::ostream* os) { *os << c.name; }

class AnswererInAChat : public ::testing::TestWithParam<Chat> {
protected:
    void SetUp() override
    {
        trace_ = std::cout.rdbuf(quiet_.rdbuf());  // the one-to-one trace
        WindowBridge window;
        // Every write: a one-to-one text's reply replaces the whole log.
        window.write_log = [this](const LogWrite& w) {
            std::lock_guard lock(mutex_);
            // Replacing writes are marked with a [=] prefix instead of clearing the text.
            // Everything ever written therefore stays searchable, and a later one-to-one reply
            // cannot wipe out a pause line.
            log_ += (w.replace ? "\n[=] " : "") + w.text;
        };
        install_window_bridge(window);
    }
    void TearDown() override
    {
        // Stop comes before join because dispatch_loop only returns once stopped, and the thread
        // must end before the client it uses is reset. The service stops last.
        if (client_) {
            client_->stop();
            loop_.join();
        }
        client_.reset();
        if (sim_)
            sim_->stop();
        install_window_bridge({});
        // The guard is shared across tests, so its settings go back to the defaults.
        loop_guard().configure({});
        std::cout.rdbuf(trace_);
    }

    void start(const Chat& chat, std::chrono::milliseconds pause)
    {
        // Only the pause length differs from the defaults, and it is set before any message can
        // arrive.
        LoopGuardSettings guard;
        guard.pause = pause;
        loop_guard().configure(guard);
        json sc = scenario();
        // @bot is the other automatic answerer. It answers after 400 ms, in the group when one is
        // given.
        json answerer = {{"user", "@bot"}, {"delay_ms", 400}, {"quote", chat.quote}};
        if (chat.group)
            answerer["group"] = kGroup;
        sc["answerers"] = json::array({answerer});
        sim_ = std::make_unique<sim::SimulatedService>(sc);
        sim_->start();
        WebClientSettings s;
        s.connect_timeout = 2s;
        s.long_poll_timeout = 5s;
        s.request_timeout = 3s;
        client_ = std::make_unique<WebChatClient>(sim_->origin(), prompt_, ".tavrin-login", s);
        install_chat_client(*client_);
        // Handlers are registered before login, and login runs on the test thread, so the loop
        // starts only on a ready session.
        register_auto_reply();
        client_->login(true);
        // An exception ending the loop is swallowed, so the thread ends quietly and TearDown can
        // join it.
        loop_ = std::thread([this] {
            try {
                client_->dispatch_loop();
            } catch (const std::exception&) {
            }
        });
    }

    // `who` writes `text` in the chat under test.
    void writes(const Chat& chat, const std::string& who, const std::string& text, int after_ms = 0)
    {
        // A group message comes from the group, with the member's user name before a <br/> in
        // Content. A one-to-one message comes from the writer.
        json message = {{"FromUserName", chat.group ? kGroup : who}, {"MsgType", 1},
                        {"Content", chat.group ? who + ":<br/>" + text : text}};
        sim_->queue_message(message, after_ms);
    }

    // Our texts into `to` so far, in order.
    std::vector<std::string> texts_to(const std::string& to) const
    {
        std::vector<std::string> out;
        // Reads our sent texts as the service recorded them and keeps those to one recipient.
        for (const json& e : sim_->transcript_of("text"))
            if (e["to"] == to)
                out.push_back(e["content"]);
        return out;
    }
    bool wait_until(const std::function<bool()>& done, std::chrono::seconds within = 60s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        // Polls every 20 ms and gives up once the deadline has passed.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool replied_with(const std::string& to, const std::string& part) const
    {
        for (const std::string& t : texts_to(to))
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }
    size_t pause_lines() const
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        // Starts each search one past the last match, so every pause line is counted once.
        for (size_t at = log_.find("暂停回复："); at != std::string::npos; at = log_.find("暂停回复：", at + 1))
            ++n;
        return n;
    }
    std::string log() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }

    std::ostringstream quiet_;
    std::streambuf* trace_ = nullptr;
    testing::ScratchDir dir_;
    InlineLoginPrompt prompt_;
    std::unique_ptr<sim::SimulatedService> sim_;
    std::unique_ptr<WebChatClient> client_;
    std::thread loop_;
    mutable std::mutex mutex_;
    std::string log_;
};

TEST_P(AnswererInAChat, TheExchangeEndsWithinAFewRoundsWithItsOneLineAndThePeopleAreStillAnswered)
{
    const Chat& chat = GetParam();
    start(chat, 10min);
    const std::string to = chat.group ? kGroup : "@bot";
    // A person starts it: in the group a member, one to one the friend
    // before the auto-responder took over.
    writes(chat, chat.group ? "@aunt" : "@bot", chat.group ? "大家晚上好" : "在吗");

    // The first pause line shows the guard has taken @bot for an answerer.
    ASSERT_TRUE(wait_until([&] { return pause_lines() > 0; })) << log();
    // Someone else writes after the pause began; once that is answered,
    // everything before it has been handled.
    if (chat.group)
        writes(chat, "@aunt", "吃了吗");
    else
        sim_->queue_message({{"FromUserName", "@qiang"}, {"MsgType", 1}, {"Content", "吃了吗"}}, 0);
    ASSERT_TRUE(wait_until([&] { return replied_with(chat.group ? kGroup : "@qiang", "吃了吗"); })) << log();

    const std::string line = chat.group ? "\n 暂停回复：小秘书（家庭群） 似乎也是自动回复" : "\n 暂停回复：小秘 似乎也是自动回复";
    EXPECT_NE(log().find(line), std::string::npos) << log();
    // There is exactly one pause line, although the answerer keeps writing during the pause.
    EXPECT_EQ(pause_lines(), 1u) << log();
    size_t to_the_bot = 0;
    for (const std::string& t : texts_to(to))
        to_the_bot += chat.group ? t.rfind("@小秘书：", 0) == 0 : 1;
    EXPECT_GE(to_the_bot, 1u);
    EXPECT_LE(to_the_bot, 6u);
    if (chat.group) {
        // The member who started the group exchange got an ordinary reply.
        EXPECT_TRUE(replied_with(kGroup, "@阿姨：[强] 您的消息 小林 已经收到： 大家晚上好"));
    }
}

TEST_P(AnswererInAChat, OnceThePauseIsOverTheAnswererIsAnsweredAgain)
{
    const Chat& chat = GetParam();
    // A 1 s pause lets the second round happen within the test.
    start(chat, 1s);
    writes(chat, chat.group ? "@aunt" : "@bot", "在吗");
    ASSERT_TRUE(wait_until([&] { return pause_lines() == 1; })) << log();

    // Queued 2000 ms later, after the 1 s pause has run out, so it is answered and the guard has
    // to detect the answerer again.
    writes(chat, "@bot", "我回来了", 2000);
    const std::string to = chat.group ? kGroup : "@bot";
    ASSERT_TRUE(wait_until([&] { return replied_with(to, "我回来了"); })) << log();
    // The exchange starts over, and ends as before.
    EXPECT_TRUE(wait_until([&] { return pause_lines() == 2; })) << log();
}

INSTANTIATE_TEST_SUITE_P(Chats, AnswererInAChat,
                         ::testing::Values(Chat{"group_quoting", true, true}, Chat{"group_fixed_text", true, false},
                                           Chat{"one_to_one_quoting", false, true},
                                           Chat{"one_to_one_fixed_text", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
