/*
 * Drives the auto-reply command and its stop function against a recording chat-client double and a
 * recording window. SetUp installs both, and both write into one shared Timeline. Most tests click
 * Buta1 and wait on the timeline for the button to be enabled again, or for a client call. They
 * then check the ordered calls, the thread each call ran on, and what reached the log or standard
 * error. TearDown must stop auto-reply before the fixture's client is destroyed. Tests that
 * install slower doubles put the fixture's client and window back before returning, so TearDown
 * acts on the right ones.
 */
#include "autoreply/auto_reply.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/autoreply/timeline.h"

// The command never reads its event; a stand-in keeps the toolkit out of
// this test program.
class wxCommandEvent {};

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Timeline;
using testing::TimelineClient;

// Builds an incoming text with a fixed id and content. `group` sets IsGroupChat and decides
// whether a member nickname is given: group replies address that member, while one-to-one replies
// name the sender's contact.
ChatMessage text_from(const std::string& from, bool group)
{
    ChatMessage msg;
    msg.MsgId = "7";
    msg.Type = MessageKind::TEXT;
    msg.FromUserName = from;
    msg.ToUserName = "@me";
    msg.Content = "在吗";
    msg.ActualNickName = group ? "小明" : "";
    msg.IsGroupChat = group;
    return msg;
}

// The expected reply to text_from("@friendA", false) uses the sender's nickname from client.known,
// three [强] marks, and the account's own nickname padded by two spaces on each side. The group
// form in the first test has one mark and single spaces.
const std::string kOneToOneReply = "阿强：[强] [强] [强] 您的消息  Tavrin号  已经收到： 在吗";
// A click first records kDisable, and the command's end records kEnable. Tests therefore wait on
// kEnable, passing a count of 2 after a second click.
const Call kDisable{"enable", {"false"}};
const Call kEnable{"enable", {"true"}};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These are the contacts the reply text is built from: the sender's nickname and the
        // account's own.
        client.known["@friendA"] = {"@friendA", "阿强", ""};
        client.known["@me"] = {"@me", "Tavrin号", ""};
        // Both installs are process-wide, which is why TearDown resets the window bridge and why
        // tests with their own doubles reinstall the fixture's.
        install_chat_client(client);
        testing::install_timeline_window(timeline);
    }
    void TearDown() override
    {
        // No dispatch thread may outlive the client it runs on.
        EXPECT_TRUE(stop_auto_reply(5s));
        // An empty bridge leaves nothing pointing at this fixture's timeline once it is destroyed.
        install_window_bridge({});
    }

    // Counts exact matches, on op and arguments, across all calls recorded by the client double
    // and the window alike.
    size_t count(const Call& call) const
    {
        size_t n = 0;
        for (const Call& c : timeline.calls())
            n += c == call;
        return n;
    }

    wxCommandEvent event;
    Timeline timeline;
    TimelineClient client{timeline};
};

TEST_F(ServiceTest, RegistersBothHandlersWithTheTenKindsAndNoLogin)
{
    // Registration alone must not log in: the expected calls are exactly the two register_handler
    // calls.
    register_auto_reply();

    const std::vector<MessageKind> ten = {
        MessageKind::PICTURE, MessageKind::TEXT,       MessageKind::VIDEO,   MessageKind::MAP,
        MessageKind::RECORDING, MessageKind::SHARING, MessageKind::ATTACHMENT, MessageKind::FRIENDS,
        MessageKind::SYSTEM,  MessageKind::NOTE};
    std::vector<testing::Registration> regs = client.registrations();
    ASSERT_EQ(regs.size(), 2u);
    // The group handler comes first, filtered to group chats; the default one follows with no
    // filter. Both take the same ten kinds in this order.
    EXPECT_EQ(regs[0].isGroupChat, std::optional<bool>(true));
    EXPECT_EQ(regs[1].isGroupChat, std::nullopt);
    EXPECT_EQ(regs[0].kinds, ten);
    EXPECT_EQ(regs[1].kinds, ten);
    EXPECT_EQ(client.calls(), (std::vector<Call>{{"register_handler", {"group"}}, {"register_handler", {"default"}}}));

    // The group registration answers like a group, the default one like a
    // one-to-one chat.
    regs[0].handler(text_from("@@group1", true));
    ::testing::internal::CaptureStdout();
    // Standard output is captured around the one-to-one handler only, because that path prints a
    // trace.
    regs[1].handler(text_from("@friendA", false));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(client.calls_of("send_text"),
              (std::vector<Call>{{"send_text", {"@小明：[强] 您的消息 Tavrin号 已经收到： 在吗", "@@group1"}},
                                 {"send_text", {kOneToOneReply, "@friendA"}}}));
}

TEST_F(ServiceTest, Buta1LogsInAndAnswersOnACommandThreadOfItsOwn)
{
    register_auto_reply();
    // The double delivers these two messages from its dispatch loop and then lets the loop end by
    // itself, which produces the final stop line about message receipt having ended.
    client.incoming = {text_from("@friendA", false), text_from("@@group1", true)};

    // Buta1 hands the work to another thread and returns, so the test only proceeds once the
    // button is enabled again.
    Buta1(event);
    ASSERT_TRUE(timeline.wait_for(kEnable));

    std::vector<Call> log_and_button;
    for (const Call& c : timeline.calls())
        if (c.op == "log+" || c.op == "log=" || c.op == "enable" || c.op == "pause" || c.op == "login" ||
            c.op == "dispatch_loop")
            log_and_button.push_back(c);
    // Only these ops are compared, so send_text calls don't enter the expected order. The
    // one-to-one reply replaces the whole log (log=), while the group message only appends a line.
    // Login is asked to reuse the saved session.
    EXPECT_EQ(log_and_button, (std::vector<Call>{kDisable,
                                                 {"pause", {}},
                                                 {"log+", {"\n 准备登录"}},
                                                 {"login", {"reuse"}},
                                                 {"log+", {"\n 登录成功并自动回复"}},
                                                 {"dispatch_loop", {}},
                                                 {"log=", {kOneToOneReply}},
                                                 {"log+", {"\n 收到消息"}},
                                                 {"log+", {"\n 自动回复已停止：消息接收已结束"}},
                                                 kEnable}));

    // Only the button's disabling on the caller's (the GUI) thread: the
    // pause, the login with its log lines, the loop and its handlers all on
    // one thread of the command's own.
    const auto caller = std::this_thread::get_id();
    // The first tracked call off the caller's thread fixes the command thread, and every later one
    // must match it, so the work may not spread over several threads.
    std::optional<std::thread::id> command;
    for (const testing::Event& e : timeline.events()) {
        if (e.call == kDisable) {
            EXPECT_EQ(e.thread, caller);
            continue;
        }
        if (e.call.op == "pause" || e.call.op == "login" || e.call.op == "log+" || e.call.op == "log=" ||
            e.call.op == "dispatch_loop" || e.call.op == "send_text") {
            EXPECT_NE(e.thread, caller) << e.call.op;
            if (!command)
                command = e.thread;
            EXPECT_EQ(e.thread, *command) << e.call.op;
        }
    }
    EXPECT_EQ(client.calls_of("send_text").size(), 2u);
}

// Describes one way the dispatch loop ends: the failure the double ends it with, and the last
// appended log line expected for it. The name only labels the test case, through PrintTo and the
// suite's name generator.
struct LoopEnd {
    const char* name;
    ChatError failure;
    std::string line;
};

void PrintTo(const LoopEnd& e, std::ostream* os) { *os << e.name; }

class LoopEnds : public ServiceTest, public ::testing::WithParamInterface<LoopEnd> {};

TEST_P(LoopEnds, SayInTheLogWhyAutoReplyStopped)
{
    // The double ends its dispatch loop with this failure instead of returning normally.
    client.loop_end = GetParam().failure;
    ::testing::internal::CaptureStderr();
    Buta1(event);
    ASSERT_TRUE(timeline.wait_for(kEnable));
    ::testing::internal::GetCapturedStderr();
    std::vector<Call> logs;
    for (const Call& c : timeline.calls())
        if (c.op == "log+")
            logs.push_back(c);
    ASSERT_FALSE(logs.empty());
    // The stop reason must be the last appended line, after the login lines.
    EXPECT_EQ(logs.back(), (Call{"log+", {GetParam().line}}));

    // As ever, the button works again: the next click logs in afresh.
    client.loop_end.reset();
    Buta1(event);
    ASSERT_TRUE(timeline.wait_for(kEnable, 2));
    // Two reusing logins, one per click, show that the failed run left no state refusing the
    // second click.
    EXPECT_EQ(count({"login", {"reuse"}}), 2u);
}

using C = FailureCause;
// Codes 1100 and 1101 (from synccheck) and 1102 (here from webwxsync) each get a line of their
// own. Another SessionEnded code falls back to a general line carrying the code in parentheses,
// and an Unreachable failure has its own line.
INSTANTIATE_TEST_SUITE_P(
    Reasons, LoopEnds,
    ::testing::Values(
        LoopEnd{"logged_out_on_the_phone", ChatError("synccheck", 1100, "", C::SessionEnded),
                "\n 自动回复已停止：已在手机上退出登录"},
        LoopEnd{"logged_in_elsewhere", ChatError("synccheck", 1101, "", C::SessionEnded), "\n 自动回复已停止：已在别处登录"},
        LoopEnd{"login_invalid", ChatError("webwxsync", 1102, "", C::SessionEnded), "\n 自动回复已停止：登录已失效"},
        LoopEnd{"another_code", ChatError("synccheck", 1105, "", C::SessionEnded),
                "\n 自动回复已停止：会话已结束（1105）"},
        LoopEnd{"unreachable", ChatError("dispatch_loop", 0, "no route", C::Unreachable),
                "\n 自动回复已停止：无法连接服务"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, TheServicesWordsAtTheLoopsEndReachStandardErrorEscaped)
{
    client.loop_end = ChatError("synccheck", 1101, "\x1b]0;x\x07" "bye", FailureCause::SessionEnded);
    ::testing::internal::CaptureStderr();
    Buta1(event);
    ASSERT_TRUE(timeline.wait_for(kEnable));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "auto-reply ended: synccheck failed (code 1101): \\u001b]0;x\\u0007bye\n");
}

TEST_F(ServiceTest, ExitEndsTheLoopWithoutAStopLine)
{
    // hold_loop_open keeps the double's loop running until stop, so here the loop ends through
    // stop_auto_reply rather than by itself.
    client.hold_loop_open = true;
    Buta1(event);
    ASSERT_TRUE(client.wait_for("dispatch_loop", 1));
    EXPECT_TRUE(stop_auto_reply(5s));
    // A loop ended for exit appends no stop line, unlike each ending in LoopEnds.
    for (const Call& c : timeline.calls()) {
        if (c.op == "log+") {
            EXPECT_EQ(c.args[0].find("自动回复已停止"), std::string::npos) << c.args[0];
        }
    }
}

TEST_F(ServiceTest, FailedLoginWritesItsFailureAfterTheFirstLineAndLeavesTheButtonReady)
{
    register_auto_reply();
    // The double refuses the login, and the expected failure line carries code 1203 in
    // parentheses.
    client.refuse_login = true;

    ::testing::internal::CaptureStderr();
    Buta1(event);
    ASSERT_TRUE(timeline.wait_for(kEnable));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The failure also reaches standard error under a generic command-failure prefix.
    EXPECT_NE(err.find("tavrin: command failed: "), std::string::npos) << err;

    // This time the whole timeline is checked: no success line and no dispatch_loop, and kEnable
    // comes last, so the button is usable after a failure.
    EXPECT_EQ(timeline.calls(),
              (std::vector<Call>{kDisable,
                                 {"pause", {}},
                                 {"log+", {"\n 准备登录"}},
                                 {"login", {"reuse"}},
                                 {"log+", {"\n 自动回复失败：此微信号不能登录网页微信（1203）"}},
                                 kEnable}));

    // Another try works.
    client.refuse_login = false;
    Buta1(event);
    EXPECT_TRUE(timeline.wait_for(kEnable, 2));
    // Only the second click reaches the loop, so exactly one dispatch_loop is recorded in total.
    EXPECT_EQ(count({"dispatch_loop", {}}), 1u);
}

// A login that takes its time (a scan, thousands of contacts) until the test
// lets it go, or the client is stopped for exit.
class SlowLoginClient : public TimelineClient {
public:
    using TimelineClient::TimelineClient;
    // Records the login first, so wait_for("login") sees it, then blocks until release or stop.
    // When stopped it throws a Stopping failure, which the exit test expects to leave no failure
    // line.
    void login(bool reuse_session) override
    {
        TimelineClient::login(reuse_session);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return let_go_ || stopped_; });
        if (stopped_)
            throw ChatError("login", 0, "the client is stopping", FailureCause::Stopping);
    }
    // The flag is set under the mutex and the waiter is notified after the lock is released; the
    // base stop then runs as usual.
    void stop() override
    {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        TimelineClient::stop();
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            let_go_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool let_go_ = false;
    bool stopped_ = false;
};

TEST_F(ServiceTest, TheClickReturnsAtOnceAndAClickDuringTheLoginDoesNothing)
{
    // A local timeline and client replace the fixture's. Stopping must therefore finish before
    // they go out of scope, and the fixture's pair is reinstalled for TearDown.
    Timeline slow_timeline;
    SlowLoginClient slow(slow_timeline);
    slow.hold_loop_open = true;
    install_chat_client(slow);
    testing::install_timeline_window(slow_timeline);

    Buta1(event);  // returns while the login still waits
    ASSERT_TRUE(slow.wait_for("login", 1));
    // This second click comes while the first login is still blocked, and only one login may be
    // recorded.
    Buta1(event);
    EXPECT_EQ(slow.calls_of("login").size(), 1u);
    EXPECT_TRUE(slow_timeline.wait_for(kDisable));

    slow.release();
    ASSERT_TRUE(slow.wait_for("dispatch_loop", 1));
    EXPECT_TRUE(stop_auto_reply(5s));
    install_chat_client(client);
    testing::install_timeline_window(timeline);
}

TEST_F(ServiceTest, ExitDuringTheLoginEndsItWithoutAFailureLine)
{
    Timeline slow_timeline;
    SlowLoginClient slow(slow_timeline);
    install_chat_client(slow);
    testing::install_timeline_window(slow_timeline);

    Buta1(event);
    ASSERT_TRUE(slow.wait_for("login", 1));
    // Stopping during the blocked login ends the command before any loop starts.
    EXPECT_TRUE(stop_auto_reply(5s));
    EXPECT_TRUE(slow.calls_of("dispatch_loop").empty());
    for (const Call& c : slow_timeline.calls()) {
        if (c.op == "log+") {
            EXPECT_EQ(c.args[0].find("失败"), std::string::npos) << c.args[0];
        }
    }
    install_chat_client(client);
    testing::install_timeline_window(timeline);
}

TEST_F(ServiceTest, ButtonStaysDisabledWhileTheLoopRunsAndStopEndsIt)
{
    client.hold_loop_open = true;
    Buta1(event);
    // The double's own record of the call is made once the loop counts as running.
    ASSERT_TRUE(client.wait_for("dispatch_loop", 1));

    // A click that gets through while the loop runs starts nothing.
    Buta1(event);
    EXPECT_EQ(count({"login", {"reuse"}}), 1u);
    EXPECT_EQ(count({"log+", {"\n 准备登录"}}), 1u);

    // While the loop runs the button stays disabled: one disable and no enable yet.
    EXPECT_TRUE(client.loop_running());
    EXPECT_EQ(count(kDisable), 1u);
    EXPECT_EQ(count(kEnable), 0u);

    // Stopping ends the loop and enables the button, once.
    EXPECT_TRUE(stop_auto_reply(5s));
    EXPECT_FALSE(client.loop_running());
    EXPECT_EQ(count(kEnable), 1u);
}

TEST_F(ServiceTest, ExitRightAfterTheClickStillEndsTheLoop)
{
    // The stop may come before the new thread has entered the loop.
    client.hold_loop_open = true;
    Buta1(event);
    // The stop may race the new thread's entry into the loop; either way the loop must not be left
    // running.
    EXPECT_TRUE(stop_auto_reply(5s));
    EXPECT_FALSE(client.loop_running());
}

TEST_F(ServiceTest, AClickAfterTheLoopEndedStartsANewOne)
{
    Buta1(event);
    ASSERT_TRUE(timeline.wait_for(kEnable));

    Buta1(event);
    ASSERT_TRUE(timeline.wait_for(kEnable, 2));

    EXPECT_EQ(count({"login", {"reuse"}}), 2u);
    EXPECT_EQ(count({"dispatch_loop", {}}), 2u);
}

// A loop that ignores stop() until the test lets it go.
class StubbornClient : public TimelineClient {
public:
    using TimelineClient::TimelineClient;
    void dispatch_loop() override
    {
        TimelineClient::dispatch_loop();
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return let_go_; });
    }
    void stop() override {}
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            let_go_ = true;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool let_go_ = false;
};

TEST_F(ServiceTest, StopReportsALoopThatWouldNotEnd)
{
    Timeline stubborn_timeline;
    StubbornClient stubborn(stubborn_timeline);
    install_chat_client(stubborn);
    Buta1(event);
    ASSERT_TRUE(stubborn.wait_for("dispatch_loop", 1));

    auto started = std::chrono::steady_clock::now();
    // The stubborn loop ignores stop, so stop_auto_reply waits out the full timeout and reports
    // false.
    EXPECT_FALSE(stop_auto_reply(200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

    stubborn.release();
    // Once released, the loop returns and a second stop finds it ended. Otherwise the thread would
    // outlive the local client.
    EXPECT_TRUE(stop_auto_reply(5s));
    install_chat_client(client);
}

TEST_F(ServiceTest, StopWithNoLoopReturnsAtOnce)
{
    // With nothing running, even a zero timeout succeeds.
    EXPECT_TRUE(stop_auto_reply(0ms));
}

}  // namespace
}  // namespace tavrin
