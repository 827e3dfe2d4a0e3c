// The guard against endless exchanges with another automatic answerer, on a
// clock of the test's own: answerers of every kind are taken for what they
// are within a few rounds, people (a busy group, someone writing quickly, a
// quote now and then) never.
#include "autoreply/loop_guard.h"

#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FakeClock {
public:
    Clock::time_point now() const { return now_; }
    void advance(Clock::duration d) { now_ += d; }

private:
    Clock::time_point now_ = Clock::time_point{} + 1h;
};

// One conversation: what the other side writes, as it arrives, and our
// answer to it whenever the guard lets it through, the way the reply rules
// answer a text.
class Exchange {
public:
    Exchange(LoopGuard& guard, FakeClock& clock, std::string chat, bool group)
        : guard_(guard), clock_(clock), chat_(std::move(chat)), group_(group) {}

    // `sender` writes `text` now (arrival known unless `stamped` is false);
    // our reply, if any, goes out `reply_after` later.
    LoopVerdict writes(const std::string& sender, const std::string& text, Clock::duration reply_after = 5ms,
                       bool stamped = true)
    {
        ChatMessage msg;
        msg.Type = MessageKind::TEXT;
        msg.FromUserName = chat_;
        msg.Content = text;
        msg.IsGroupChat = group_;
        msg.ActualNickName = group_ ? sender : "";
        if (stamped)
            msg.ReceivedAt = clock_.now();
        const LoopVerdict verdict = guard_.seen(msg, sender).verdict;
        if (verdict == LoopVerdict::Answer) {
            clock_.advance(reply_after);
            last_reply = group_ ? "@" + sender + "：[强] 您的消息 小林 已经收到： " + text
                                : sender + "：[强] [强] [强] 您的消息  小林  已经收到： " + text;
            guard_.replied(chat_, sender, last_reply);
            ++replies;
        }
        return verdict;
    }

    std::string last_reply;
    int replies = 0;

private:
    LoopGuard& guard_;
    FakeClock& clock_;
    std::string chat_;
    bool group_;
};

class Guard : public ::testing::Test {
protected:
    LoopGuardSettings settings()
    {
        LoopGuardSettings s;
        s.now = [this] { return clock.now(); };
        return s;
    }
    FakeClock clock;
    LoopGuard guard{settings()};
};

// How another answerer answers our reply.
struct Answerer {
    const char* name;
    bool group;
    std::function<std::string(const std::string& our_reply, int round)> answer;
    Clock::duration delay;
    int most_replies;  // ours to it, until it goes unanswered
};

void PrintTo(const Answerer& a, std::ostream* os) { *os << a.name; }

class Answerers : public Guard, public ::testing::WithParamInterface<Answerer> {};

TEST_P(Answerers, GoUnansweredWithinAFewRoundsThenAreAnsweredAgainAfterThePause)
{
    const Answerer& a = GetParam();
    Exchange chat(guard, clock, a.group ? "@@family" : "@bot", a.group);
    const std::string bot = a.group ? "小助手" : "@bot";
    // A person's message starts it; in a group another member's.
    if (a.group)
        chat.writes("阿姨", "大家晚上好");
    else
        chat.writes(bot, "在吗");
    int round = 0;
    LoopVerdict verdict = LoopVerdict::Answer;
    for (; round < 40 && verdict == LoopVerdict::Answer; ++round) {
        clock.advance(a.delay);
        verdict = chat.writes(bot, a.answer(chat.last_reply, round));
    }
    EXPECT_EQ(verdict, LoopVerdict::PauseStarts);
    EXPECT_LE(chat.replies, a.most_replies);

    // Paused: nothing it writes is answered, and the pause is told once.
    const int replies = chat.replies;
    for (int i = 0; i < 3; ++i) {
        clock.advance(1s);
        EXPECT_EQ(chat.writes(bot, a.answer(chat.last_reply, round++)), LoopVerdict::Paused);
    }
    EXPECT_EQ(chat.replies, replies);
    // In a group the people are answered meanwhile.
    if (a.group) {
        EXPECT_EQ(chat.writes("阿姨", "吃了吗"), LoopVerdict::Answer);
    }

    // After the pause it is answered again, and has to show itself anew.
    clock.advance(10min);
    EXPECT_EQ(chat.writes(bot, a.answer(chat.last_reply, round++)), LoopVerdict::Answer);
    EXPECT_EQ(chat.replies, replies + 1 + (a.group ? 1 : 0));
}

std::string quoting(const std::string& ours, int) { return "@小林：[强] 您的消息 小助手 已经收到： " + ours; }
std::string fixed(const std::string&, int) { return "您好，我现在有事不在，稍后再和您联系。"; }
std::string varied(const std::string&, int round) { return "第 " + std::to_string(round) + " 句话"; }

INSTANTIATE_TEST_SUITE_P(
    Kinds, Answerers,
    ::testing::Values(Answerer{"group_quoting", true, quoting, 1s, 3}, Answerer{"one_to_one_quoting", false, quoting, 1s, 3},
                      Answerer{"group_fixed_text", true, fixed, 1s, 6},
                      Answerer{"one_to_one_fixed_text", false, fixed, 1s, 6},
                      // Under the sending limit our replies go out late; it
                      // answers them when they do.
                      Answerer{"fixed_text_slow", false, fixed, 4s, 6},
                      Answerer{"one_to_one_at_once", false, varied, 1500ms, 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Guard, AQuotingAnswererAmongABusyGroupIsStillTakenForOne)
{
    Exchange chat(guard, clock, "@@busy", true);
    std::mt19937 random(7);
    int written = 0;
    LoopVerdict verdict = LoopVerdict::Answer;
    while (verdict != LoopVerdict::PauseStarts && written < 200) {
        clock.advance(std::chrono::milliseconds(500 + random() % 2000));
        chat.writes("成员" + std::to_string(random() % 30), "话题 " + std::to_string(written++));
        clock.advance(800ms);
        verdict = chat.writes("机器人", "收到：" + chat.last_reply);
    }
    EXPECT_EQ(verdict, LoopVerdict::PauseStarts);
    EXPECT_LE(written, 3);
}

// People, not one of them taken for an answerer.
TEST_F(Guard, ABusyGroupOfPeopleIsAnsweredWhole)
{
    Exchange chat(guard, clock, "@@busy", true);
    std::mt19937 random(11);
    for (int i = 0; i < 2000; ++i) {
        clock.advance(std::chrono::milliseconds(300 + random() % 4000));
        const std::string member = "成员" + std::to_string(random() % 40);
        ASSERT_EQ(chat.writes(member, "第 " + std::to_string(i) + " 条：" + std::to_string(random())), LoopVerdict::Answer)
            << i;
    }
}

TEST_F(Guard, APersonWritingQuicklyQuotingOnceOrRepeatingAFewTimesIsAnswered)
{
    Exchange quick(guard, clock, "@quick", false);
    for (int i = 0; i < 10; ++i) {
        clock.advance(std::chrono::milliseconds(900 + 100 * (i % 3)));
        EXPECT_EQ(quick.writes("@quick", "一句又一句 " + std::to_string(i)), LoopVerdict::Answer) << i;
    }

    Exchange quoting(guard, clock, "@curious", false);
    quoting.writes("@curious", "你是机器人吗");
    clock.advance(3s);
    EXPECT_EQ(quoting.writes("@curious", "你说“" + quoting.last_reply + "”是什么意思"), LoopVerdict::Answer);
    clock.advance(2s);
    EXPECT_EQ(quoting.writes("@curious", "好吧"), LoopVerdict::Answer);

    Exchange impatient(guard, clock, "@impatient", false);
    for (int i = 0; i < 4; ++i) {
        clock.advance(2s);
        EXPECT_EQ(impatient.writes("@impatient", "在吗"), LoopVerdict::Answer) << i;
    }
}

// Under the sending limit our replies wait, and what came meanwhile is
// handled right after them: measured from its arrival, it answers nothing.
TEST_F(Guard, MessagesThatArrivedBeforeOurReplyAreNoAnswersToIt)
{
    Exchange chat(guard, clock, "@waiting", false);
    for (int i = 0; i < 30; ++i) {
        // It arrived a while ago; our reply to the one before went out since.
        ChatMessage msg;
        msg.Type = MessageKind::TEXT;
        msg.FromUserName = "@waiting";
        msg.Content = "在吗";
        msg.ReceivedAt = clock.now() - 20s;
        ASSERT_EQ(guard.seen(msg, "@waiting").verdict, LoopVerdict::Answer) << i;
        clock.advance(1s);
        guard.replied("@waiting", "@waiting", "@waiting：[强] [强] [强] 您的消息  小林  已经收到： 在吗");
    }
    // Nor does a message whose arrival nobody knows.
    for (int i = 0; i < 30; ++i) {
        clock.advance(1s);
        ASSERT_EQ(chat.writes("@waiting", "没有时间的消息", 5ms, false), LoopVerdict::Answer) << i;
    }
}

TEST_F(Guard, APausedSenderStaysPausedWhateverManyOthersCome)
{
    Exchange bot(guard, clock, "@bot", false);
    bot.writes("@bot", "在吗");
    for (int i = 0; i < 5 && bot.writes("@bot", "收到：" + bot.last_reply) == LoopVerdict::Answer; ++i)
        clock.advance(1s);
    for (int i = 0; i < 10000; ++i) {
        ChatMessage msg;
        msg.FromUserName = "@friend" + std::to_string(i);
        guard.seen(msg, msg.FromUserName);
        guard.replied(msg.FromUserName, msg.FromUserName, "好的");
    }
    EXPECT_EQ(bot.writes("@bot", "还在吗"), LoopVerdict::Paused);
}

}  // namespace
}  // namespace tavrin
