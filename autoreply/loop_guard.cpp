#include "autoreply/loop_guard.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

// What is kept stays small however many chats a day brings: the senders and
// chats not heard from for the longest go first, a paused sender never.
constexpr std::size_t kMostSenders = 4096;
constexpr std::size_t kMostChats = 1024;
// Our latest replies in a chat that a quote is looked for, each its first
// bytes only: a quote of those is a quote of the reply.
constexpr std::size_t kRepliesKept = 4;
constexpr std::size_t kReplyBytesKept = 256;
// A shorter piece of our reply is no sign of a quote.
constexpr std::size_t kShortestQuote = 12;

std::string quotable(const std::string& text)
{
    std::size_t end = std::min(text.size(), kReplyBytesKept);
    // Never half a character: back to the start of the one cut.
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    // A service or a client may drop what trails.
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\t'))
        --end;
    return text.substr(0, end);
}

template <typename Map>
void drop_oldest(Map& map, std::size_t most, const std::function<bool(const typename Map::mapped_type&)>& keep)
{
    if (map.size() <= most)
        return;
    std::vector<typename Map::iterator> old;
    for (auto it = map.begin(); it != map.end(); ++it)
        if (!keep(it->second))
            old.push_back(it);
    std::sort(old.begin(), old.end(), [](auto a, auto b) { return a->second.touched < b->second.touched; });
    // Half at a time, so that this is seldom done.
    old.resize(std::min(old.size(), map.size() - most / 2));
    for (auto it : old)
        map.erase(it);
}

}  // namespace

LoopGuard::LoopGuard(LoopGuardSettings settings) : settings_(std::move(settings)) {}

void LoopGuard::configure(LoopGuardSettings settings)
{
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
    chats_.clear();
    senders_.clear();
}

LoopCheck LoopGuard::seen(const ChatMessage& msg, const std::string& sender_name)
{
    std::lock_guard lock(mutex_);
    const Clock::time_point now = settings_.now();
    Chat& chat = chats_[msg.FromUserName];
    Sender& sender = senders_[{msg.FromUserName, sender_name}];
    chat.touched = sender.touched = now;
    const bool after_our_reply_to_it = chat.replied_last_to == sender_name;
    chat.replied_last_to.reset();
    if (sender.paused_until) {
        if (now < *sender.paused_until)
            return {LoopVerdict::Paused};
        sender.paused_until.reset();
    }

    Mark mark;
    const bool text = msg.Type == MessageKind::TEXT;
    mark.quote = text && quotes_us(chat, msg);
    const bool arrival_known = msg.ReceivedAt != Clock::time_point{};
    if (arrival_known && sender.replied_at) {
        mark.delay = msg.ReceivedAt - *sender.replied_at;
        const bool soon = mark.delay >= Clock::duration::zero() && mark.delay <= settings_.latest_answer;
        mark.repeat = soon && text && !msg.Content.empty() && sender.last_text == std::hash<std::string>{}(msg.Content);
        mark.answer = soon && after_our_reply_to_it && mark.delay >= settings_.soonest_answer;
    }
    if (text)
        sender.last_text = std::hash<std::string>{}(msg.Content);
    else
        sender.last_text.reset();
    sender.marks.push_front(mark);
    const std::size_t kept = std::max({settings_.quotes_among, settings_.repeats_among, settings_.answers});
    while (sender.marks.size() > kept)
        sender.marks.pop_back();

    const char* why = answerer_by(sender);
    if (!why) {
        keep_bounded(now);
        return {LoopVerdict::Answer};
    }
    // Once the pause is over it is answered again, and has to show itself
    // anew before the next one.
    sender.paused_until = now + settings_.pause;
    sender.marks.clear();
    sender.replied_at.reset();
    return {LoopVerdict::PauseStarts, why};
}

void LoopGuard::replied(const std::string& chat_name, const std::string& sender_name, const std::string& text)
{
    std::lock_guard lock(mutex_);
    const Clock::time_point now = settings_.now();
    Chat& chat = chats_[chat_name];
    Sender& sender = senders_[{chat_name, sender_name}];
    chat.touched = sender.touched = now;
    chat.replies.push_front(quotable(text));
    while (chat.replies.size() > kRepliesKept)
        chat.replies.pop_back();
    chat.replied_last_to = sender_name;
    sender.replied_at = now;
    keep_bounded(now);
}

bool LoopGuard::quotes_us(const Chat& chat, const ChatMessage& msg) const
{
    for (const std::string& reply : chat.replies)
        if (reply.size() >= kShortestQuote && msg.Content.find(reply) != std::string::npos)
            return true;
    return false;
}

const char* LoopGuard::answerer_by(const Sender& sender) const
{
    auto count = [&](std::size_t among, bool Mark::*sign) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < std::min(among, sender.marks.size()); ++i)
            n += sender.marks[i].*sign;
        return n;
    };
    if (settings_.quotes > 0 && count(settings_.quotes_among, &Mark::quote) >= settings_.quotes)
        return "it quotes our replies";
    if (settings_.repeats > 0 && count(settings_.repeats_among, &Mark::repeat) >= settings_.repeats)
        return "it answers our replies with the same text";
    if (settings_.answers > 0 && sender.marks.size() >= settings_.answers &&
        count(settings_.answers, &Mark::answer) == settings_.answers) {
        auto [shortest, longest] = std::minmax_element(
            sender.marks.begin(), sender.marks.begin() + static_cast<std::ptrdiff_t>(settings_.answers),
            [](const Mark& a, const Mark& b) { return a.delay < b.delay; });
        if (longest->delay - shortest->delay <= settings_.answer_spread)
            return "it answers each of our replies at once";
    }
    return nullptr;
}

void LoopGuard::keep_bounded(Clock::time_point now)
{
    drop_oldest(senders_, kMostSenders, [&](const Sender& s) { return s.paused_until && now < *s.paused_until; });
    drop_oldest(chats_, kMostChats, [](const Chat&) { return false; });
}

LoopGuard& loop_guard()
{
    // Never destroyed: the dispatch thread may still answer while the
    // process ends.
    static LoopGuard* guard = new LoopGuard;
    return *guard;
}

}  // namespace tavrin
