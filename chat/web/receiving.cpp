// Receiving: the sync loop, on a thread of its own.
#include "chat/web/receiving.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <utility>

namespace tavrin::web {

using json = nlohmann::json;

namespace {

// webwxsync answers in a row that could not be read before the loop gives
// that answer up: a broken transfer or a passing fault clears within a few
// tries, an answer that is itself unreadable never does.
constexpr int kUnreadableInARow = 5;

// A round that brings nothing new and comes back quicker than this is no
// long poll that the service held: polling again at once would ask as fast
// as it answers.
constexpr std::chrono::milliseconds kQuickRound{1'000};

// The MsgIds remembered besides the latest answer's.
constexpr size_t kRecentIds = 2'048;

}  // namespace

WebReceiving::WebReceiving(SessionCore& core) : core_(core), seen_(kRecentIds) {}

void WebReceiving::run(Session s, IncomingQueue& queue)
{
    const auto first = core_.settings.first_retry_pause;
    const auto longest = core_.settings.longest_retry_pause;
    // After a failure or a round that brought nothing new; and between the
    // synccheck's made while the queue is full.
    auto pause = first;
    auto full_pause = first;
    auto grow = [&](std::chrono::milliseconds& p) { p = std::min(p * 2, longest); };
    // Each said once a spell, on standard error.
    bool told_empty = false;
    bool told_quick = false;
    bool told_full = false;
    int unreadable = 0;
    // synccheck said there is something new that webwxsync has not fetched yet.
    bool something_new = false;
    while (!core_.stopped) {
        // Raises the end, seen here or by another request. A newer login of
        // this process (a broadcast that logged in again after the end)
        // replaced the one we had: its messages are ours to receive now.
        Session current = core_.live_session("dispatch_loop");
        if (current.generation != s.generation) {
            diagnostic("receiving goes on with the newer login");
            pause = first;
            unreadable = 0;
            something_new = false;
        }
        s = std::move(current);
        if (s.generation != seen_generation_) {
            seen_.clear();
            seen_generation_ = s.generation;
        }
        std::optional<ReceiveLoss> loss;
        try {
            if (!something_new) {
                const auto began = std::chrono::steady_clock::now();
                if (synccheck(s) == 0) {
                    if (std::chrono::steady_clock::now() - began < kQuickRound) {
                        if (!std::exchange(told_quick, true))
                            diagnostic("synccheck answers at once that there is nothing new: "
                                       "polling again after growing pauses");
                        core_.wait_for(pause);
                        grow(pause);
                    }
                    continue;
                }
                something_new = true;
            }
            if (!queue.wait_for_room(std::chrono::milliseconds::zero())) {
                // What is not fetched the service keeps for us; asking it
                // again now and then shows it the session lives.
                if (!std::exchange(told_full, true))
                    diagnostic("the replies have not caught up: fetching waits for room, synccheck goes on meanwhile");
                if (!queue.wait_for_room(full_pause)) {
                    grow(full_pause);
                    something_new = false;
                }
                continue;
            }
            full_pause = first;
            told_full = false;
            const Round round = fetch(s, queue);
            something_new = false;
            unreadable = 0;
            if (round == Round::Fresh) {
                told_empty = told_quick = false;
                pause = first;
            } else {
                // Polling again at once would spin for as long as the service
                // keeps answering so: pause as after a failure.
                if (!std::exchange(told_empty, true))
                    diagnostic("webwxsync brings nothing new: polling again after growing pauses");
                core_.wait_for(pause);
                grow(pause);
            }
            continue;
        } catch (const ChatError& e) {
            if (core_.stopped)
                break;
            // The top of the loop tells an end from a newer login to follow.
            if (e.cause() == FailureCause::SessionEnded)
                continue;
            // The same key would fetch the same answer again, for ever.
            if (e.operation() == "webwxsync" && dynamic_cast<const AnswerTooLarge*>(&e))
                loss = ReceiveLoss::TooLarge;
            else if (e.operation() == "webwxsync" && e.cause() == FailureCause::Malformed
                     && ++unreadable >= kUnreadableInARow)
                loss = ReceiveLoss::Unreadable;
            if (!loss) {
                std::ostringstream line;
                line << "receiving failed, trying again in " << pause.count() / 1000.0 << " s: " << e.what();
                failures_.tell(e.what(), line.str());
                core_.wait_for(pause);
                grow(pause);
                continue;
            }
        }
        try {
            start_after_loss(s, *loss);
            something_new = false;
            unreadable = 0;
            pause = first;
        } catch (const ChatError& e) {
            if (core_.stopped)
                break;
            if (e.cause() == FailureCause::SessionEnded)
                continue;
            std::ostringstream line;
            line << "receiving could not start again after an answer it gave up, trying again in "
                 << pause.count() / 1000.0 << " s: " << e.what();
            failures_.tell(std::string("webwxinit: ") + e.what(), line.str());
            core_.wait_for(pause);
            grow(pause);
        }
    }
    failures_.flush();
}

// Gives up the answer that could not be taken, and the messages in it:
// webwxinit hands out a SyncKey after everything the service has handed out
// already, and the loop goes on from there. The session stays as it is.
void WebReceiving::start_after_loss(const Session& s, ReceiveLoss why)
{
    const char* op = "webwxinit";
    InitAnswer init = core_.with_current_cookies(op, [&] {
        json body = {{"BaseRequest", SessionCore::base_request(s)}};
        auto r = core_.post_json(op, s.origin + kCgiPath + "webwxinit?r=" + std::to_string(-now_ms())
                                         + "&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                                 body, s);
        InitAnswer answer = parsed(op, [&] { return parse_init_answer(r.body); });
        core_.check(op, answer.base, s);
        return answer;
    });
    report_skipped(op, init.skipped);
    {
        std::lock_guard lock(core_.mutex);
        if (core_.session.generation != s.generation)
            return;
        if (!init.skey.empty())
            core_.session.skey = init.skey;
        core_.session.sync_key = init.sync_key;
        core_.session.check_key = init.sync_key;
        core_.book.merge(init.contacts);
    }
    core_.renew_kept_login();  // webwxinit may have handed out a new SKey
    if (why == ReceiveLoss::TooLarge)
        diagnostic("messages were lost: the webwxsync answer that held them was larger than "
                   + std::to_string(core_.settings.sync_answer_max) + " bytes; receiving goes on after them");
    else
        diagnostic("messages were lost: the webwxsync answer that held them could not be read "
                   + std::to_string(kUnreadableInARow) + " times in a row; receiving goes on after them");
    if (ClientNotices* notices = core_.notices.load())
        notices->messages_lost(why);
}

long WebReceiving::synccheck(const Session& s)
{
    const char* op = "synccheck";
    return core_.with_current_cookies(op, [&] {
        HttpResponse r = core_.get(op,
                                   s.push + kCgiPath + "synccheck?r=" + std::to_string(now_ms()) + "&skey="
                                       + url_encode(s.skey) + "&sid=" + url_encode(s.sid) + "&uin=" + s.uin
                                       + "&deviceid=" + s.device_id + "&synckey=" + url_encode(s.check_key.joined())
                                       + "&_=" + std::to_string(now_ms()),
                                   s, core_.settings.long_poll_timeout);
        SyncCheckAnswer sc = parsed(op, [&] { return parse_synccheck(r.body); });
        if (ends_session(sc.retcode))
            core_.ended(op, sc.retcode, s);
        if (sc.retcode != 0)
            throw ChatError(op, sc.retcode, "unexpected retcode");
        return sc.selector;
    });
}

// One webwxsync, its messages put into the queue.
WebReceiving::Round WebReceiving::fetch(const Session& s, IncomingQueue& queue)
{
    const char* op = "webwxsync";
    SyncAnswer sync = core_.with_current_cookies(op, [&] {
        json body = {{"BaseRequest", SessionCore::base_request(s)}, {"SyncKey", s.sync_key.as_json()},
                     {"rr", ~now_ms()}};
        auto r = core_.post_json(op,
                                 s.origin + kCgiPath + "webwxsync?sid=" + url_encode(s.sid) + "&skey="
                                     + url_encode(s.skey) + "&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                                 body, s, core_.settings.sync_answer_max);
        SyncAnswer answer = parsed(op, [&] { return parse_sync_answer(r.body); });
        core_.check(op, answer.base, s);
        return answer;
    });
    // Its neighbours are handled and the key moves past it, as past any entry.
    report_skipped(op, sync.skipped);
    const bool key_moved = !sync.sync_key.empty() && sync.sync_key.pairs != s.sync_key.pairs;
    const bool contacts_changed = !sync.modified_contacts.empty() || !sync.deleted_contacts.empty();
    {
        std::lock_guard lock(core_.mutex);
        if (core_.session.generation == s.generation) {
            if (!sync.sync_key.empty())
                core_.session.sync_key = sync.sync_key;
            core_.session.check_key = sync.sync_check_key.empty() ? core_.session.sync_key : sync.sync_check_key;
            core_.book.merge_changes(std::move(sync.modified_contacts));
            core_.book.remove(sync.deleted_contacts);
        }
    }
    const size_t answered = sync.messages.size();
    size_t fresh = 0;
    queue.push(to_hand_over(s, sync.messages, fresh));
    seen_.forget_older(answered);
    return key_moved && (fresh > 0 || contacts_changed) ? Round::Fresh : Round::Empty;
}

// Each MsgId once; what reaches no handler (the account's own messages,
// official and built-in accounts, types of none of the ten kinds) stays out
// of the queue. A friend request makes its requester known before any
// handler can look them up.
std::vector<IncomingQueue::Item> WebReceiving::to_hand_over(const Session& s, std::vector<RawMessage>& messages,
                                                            size_t& fresh)
{
    std::vector<IncomingQueue::Item> out;
    auto session = std::make_shared<const Session>(s);
    std::lock_guard lock(core_.mutex);
    const std::string own = core_.book.own().UserName;
    for (RawMessage& raw : messages) {
        if (!raw.MsgId.empty() && !seen_.first_time(raw.MsgId))
            continue;
        ++fresh;
        std::optional<MessageKind> kind = kind_of(raw);
        if (!kind)
            continue;
        Audience audience =
            audience_of(raw, own, [&](const std::string& user) { return core_.book.is_official(user); });
        if (audience == Audience::NOBODY)
            continue;
        if (*kind == MessageKind::FRIENDS)
            core_.book.add_request(raw.Recommend);
        out.push_back({session, std::move(raw), *kind, audience});
    }
    return out;
}

}  // namespace tavrin::web
