// Two automatic answerers in one chat answer each other without end: another
// copy of this program, a bot that answers every message, a friend's
// auto-responder. The reply rules answer every message, so without a check
// such an exchange goes on as fast as the network goes, our TEXT reply
// quoting theirs and each round growing, until the service's limit stops it
// and the account's standing suffers.
//
// The guard tells such a sender from a person by what can be seen of its
// messages, and then has it go unanswered in that chat for a while:
//   - it quotes our replies: 2 of its latest 4 texts hold one of our latest
//     replies in that chat whole (a person may quote us once; the app's own
//     quoting is an app message, not a text);
//   - it repeats itself in answer: 4 of its latest 6 messages are the same
//     text as the one before, each come within a few seconds after our
//     reply to it (a fixed-text auto-responder);
//   - it answers at once, over and over: its latest 12 messages each the
//     first in the chat after our reply to it, 0.3 to 5 s after it, the
//     delays within 2 s of each other. Sooner than 0.3 s a message was on
//     its way before it could have seen our reply; a person in a busy group
//     is rarely the next to write, and a person writing quickly a few lines
//     does not keep it up a dozen times at one rhythm.
// Arrival is what counts, not handling: under the sending limit replies are
// late and the messages queued meanwhile are handled right after them.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "chat/chat_client.h"

namespace tavrin {

struct LoopGuardSettings {
    using Clock = std::chrono::steady_clock;
    // How long a sender taken for an automatic answerer goes unanswered.
    std::chrono::milliseconds pause = std::chrono::minutes(10);
    // When a message counts as an answer to our reply, after it.
    std::chrono::milliseconds soonest_answer{300};
    std::chrono::milliseconds latest_answer{5000};
    std::size_t quotes = 2, quotes_among = 4;
    std::size_t repeats = 4, repeats_among = 6;
    std::size_t answers = 12;
    std::chrono::milliseconds answer_spread{2000};
    // The clock of our replies and of the pause; tests set their own.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

enum class LoopVerdict {
    Answer,       // answer it as the rules say
    Paused,       // its sender is paused in this chat: no answer
    PauseStarts,  // this message shows its sender to be an answerer: no answer, and say so
};

struct LoopCheck {
    LoopVerdict verdict = LoopVerdict::Answer;
    const char* why = "";  // for PauseStarts: which sign showed it, in English for standard error
};

class LoopGuard {
public:
    explicit LoopGuard(LoopGuardSettings settings = {});

    // A message of `sender` (one to one the chat itself; in a group the
    // member's name) in the chat msg.FromUserName, before it is answered.
    LoopCheck seen(const ChatMessage& msg, const std::string& sender);

    // We have just answered `sender` in `chat` with `text`.
    void replied(const std::string& chat, const std::string& sender, const std::string& text);

    // New settings; everything seen before is forgotten.
    void configure(LoopGuardSettings settings);

private:
    using Clock = LoopGuardSettings::Clock;
    struct Mark {
        bool quote = false, repeat = false, answer = false;
        Clock::duration delay{};
    };
    struct Sender {
        std::deque<Mark> marks;  // the latest first
        std::optional<Clock::time_point> replied_at;
        std::optional<std::size_t> last_text;  // a hash of its latest text
        std::optional<Clock::time_point> paused_until;
        Clock::time_point touched;
    };
    struct Chat {
        std::deque<std::string> replies;  // ours, the latest first, cut short
        std::optional<std::string> replied_last_to;  // no message in the chat since that reply
        Clock::time_point touched;
    };

    bool quotes_us(const Chat& chat, const ChatMessage& msg) const;
    // Which rule the marks meet, or nothing.
    const char* answerer_by(const Sender& sender) const;
    void keep_bounded(Clock::time_point now);

    mutable std::mutex mutex_;
    LoopGuardSettings settings_;
    std::map<std::string, Chat> chats_;
    std::map<std::pair<std::string, std::string>, Sender> senders_;
};

// The one guard of the reply rules.
LoopGuard& loop_guard();

}  // namespace tavrin
