// Receiving: the sync loop and the dispatch of each message to its handlers.
#include "chat/web/receiving.h"

#include <algorithm>
#include <sstream>

#include "chat/web/incoming_messages.h"

namespace tavrin::web {

using json = nlohmann::json;

void WebReceiving::register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                                    MessageHandler handler)
{
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(Registration{kinds, isGroupChat, std::move(handler)});
}

namespace {

// webwxsync answers in a row that could not be read before the loop gives
// that answer up: a broken transfer or a passing fault clears within a few
// tries, an answer that is itself unreadable never does.
constexpr int kUnreadableInARow = 5;

}  // namespace

void WebReceiving::dispatch_loop()
{
    if (loop_running_.exchange(true))
        throw ChatError("dispatch_loop", 0, "a dispatch loop is running already");
    struct Running {
        std::atomic<bool>& flag;
        ~Running() { flag = false; }
    } running{loop_running_};

    Session s = core_.live_session("dispatch_loop");
    auto pause = core_.settings.first_retry_pause;
    auto wait_and_grow = [&] {
        core_.wait_for(pause);
        pause = std::min(pause * 2, core_.settings.longest_retry_pause);
    };
    bool empty_rounds = false;
    int unreadable = 0;
    while (!core_.stopped) {
        {
            std::lock_guard lock(core_.mutex);
            if (core_.live && core_.session.generation != s.generation)
                return;  // replaced by a newer login, which has its own loop to run
            if (!core_.live)
                break;  // ended meanwhile, seen by another request
            s = core_.session;
        }
        std::optional<ReceiveLoss> loss;
        try {
            Round round = receive_once(s);
            unreadable = 0;
            if (round == Round::Empty) {
                // Polling again at once would spin for as long as the service
                // keeps saying so: pause as after a failure.
                if (!empty_rounds)
                    diagnostic("synccheck says there is something new, but webwxsync brings nothing: "
                               "polling again after growing pauses");
                empty_rounds = true;
                wait_and_grow();
            } else {
                empty_rounds = false;
                pause = core_.settings.first_retry_pause;
            }
            continue;
        } catch (const ChatError& e) {
            if (core_.stopped || e.cause() == FailureCause::SessionEnded)
                break;
            // The same key would fetch the same answer again, for ever.
            if (e.operation() == "webwxsync" && dynamic_cast<const AnswerTooLarge*>(&e))
                loss = ReceiveLoss::TooLarge;
            else if (e.operation() == "webwxsync" && e.cause() == FailureCause::Malformed
                     && ++unreadable >= kUnreadableInARow)
                loss = ReceiveLoss::Unreadable;
            if (!loss) {
                std::ostringstream line;
                line << "receiving failed, trying again in " << pause.count() / 1000.0 << " s: " << e.what();
                diagnostic(line.str());
                wait_and_grow();
                continue;
            }
        }
        try {
            start_after_loss(s, *loss);
            unreadable = 0;
            pause = core_.settings.first_retry_pause;
        } catch (const ChatError& e) {
            if (core_.stopped || e.cause() == FailureCause::SessionEnded)
                break;
            std::ostringstream line;
            line << "receiving could not start again after an answer it gave up, trying again in "
                 << pause.count() / 1000.0 << " s: " << e.what();
            diagnostic(line.str());
            wait_and_grow();
        }
    }
    if (!core_.stopped)
        core_.live_session("dispatch_loop");  // raises the session's end
}

// Gives up the answer that could not be taken, and the messages in it:
// webwxinit hands out a SyncKey after everything the service has handed out
// already, and the loop goes on from there. The session stays as it is.
void WebReceiving::start_after_loss(const Session& s, ReceiveLoss why)
{
    const char* op = "webwxinit";
    json body = {{"BaseRequest", SessionCore::base_request(s)}};
    auto r = core_.post_json(op, s.origin + kCgiPath + "webwxinit?r=" + std::to_string(-now_ms())
                                     + "&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                             body, s);
    InitAnswer init = parsed(op, [&] { return parse_init_answer(r.body); });
    core_.check(op, init.base, s);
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

// One synccheck and, when it says so, one webwxsync with its messages
// handed over. Raises the end of the session as any other failure.
WebReceiving::Round WebReceiving::receive_once(const Session& s)
{
    HttpResponse r = core_.get("synccheck",
                               s.push + kCgiPath + "synccheck?r=" + std::to_string(now_ms()) + "&skey="
                                   + url_encode(s.skey) + "&sid=" + url_encode(s.sid) + "&uin=" + s.uin
                                   + "&deviceid=" + s.device_id + "&synckey=" + url_encode(s.check_key.joined())
                                   + "&_=" + std::to_string(now_ms()),
                               s, core_.settings.long_poll_timeout);
    SyncCheckAnswer sc = parsed("synccheck", [&] { return parse_synccheck(r.body); });
    if (ends_session(sc.retcode)) {
        core_.end_session(s.generation, sc.retcode);
        throw ChatError("synccheck", sc.retcode, "the session has ended", FailureCause::SessionEnded);
    }
    if (sc.retcode != 0)
        throw ChatError("synccheck", sc.retcode, "unexpected retcode");
    if (sc.selector == 0)
        return Round::Quiet;

    json body = {{"BaseRequest", SessionCore::base_request(s)}, {"SyncKey", s.sync_key.as_json()}, {"rr", ~now_ms()}};
    auto sr = core_.post_json("webwxsync",
                              s.origin + kCgiPath + "webwxsync?sid=" + url_encode(s.sid) + "&skey="
                                  + url_encode(s.skey) + "&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                              body, s, core_.settings.sync_answer_max);
    SyncAnswer sync = parsed("webwxsync", [&] { return parse_sync_answer(sr.body); });
    core_.check("webwxsync", sync.base, s);
    // Its neighbours are handled and the key moves past it, as past any entry.
    report_skipped("webwxsync", sync.skipped);
    {
        std::lock_guard lock(core_.mutex);
        if (core_.session.generation == s.generation) {
            if (!sync.sync_key.empty())
                core_.session.sync_key = sync.sync_key;
            core_.session.check_key = sync.sync_check_key.empty() ? core_.session.sync_key : sync.sync_check_key;
            core_.book.merge(sync.modified_contacts);
            core_.book.remove(sync.deleted_contacts);
        }
    }
    for (const RawMessage& raw : sync.messages) {
        if (core_.stopped)
            break;
        deliver(s, raw);
    }
    bool nothing = sync.messages.empty() && sync.modified_contacts.empty() && sync.deleted_contacts.empty()
                   && sync.skipped.empty();
    return nothing ? Round::Empty : Round::Fresh;
}

void WebReceiving::deliver(const Session& s, const RawMessage& raw)
{
    std::optional<MessageKind> kind = kind_of(raw);
    Audience audience = Audience::NOBODY;
    {
        std::lock_guard lock(core_.mutex);
        if (!raw.MsgId.empty() && !seen_.insert(raw.MsgId).second)
            return;
        if (!kind)
            return;
        audience = audience_of(raw, core_.book.own().UserName,
                               [&](const std::string& user) { return core_.book.is_official(user); });
        if (audience != Audience::NOBODY && *kind == MessageKind::FRIENDS)
            core_.book.add_request(raw.Recommend);
    }
    if (audience == Audience::NOBODY)
        return;

    bool fetched_again = false;
    ChatMessage message = to_chat_message(raw, *kind, audience, [&](const std::string& group, const std::string& member) {
        return member_name(s, group, member, fetched_again);
    });

    std::vector<Registration> handlers;
    {
        std::lock_guard lock(handlers_mutex_);
        handlers = handlers_;
    }
    for (const Registration& r : handlers) {
        if (std::find(r.kinds.begin(), r.kinds.end(), message.Type) == r.kinds.end())
            continue;
        if (r.isGroupChat.value_or(false) != message.IsGroupChat)
            continue;
        try {
            r.handler(message);
        } catch (const std::exception& e) {
            diagnostic(std::string("handling a message failed: ") + e.what());
            break;
        } catch (...) {
            diagnostic("handling a message failed");
            break;
        }
    }
}

std::string WebReceiving::member_name(const Session& s, const std::string& group, const std::string& member,
                                      bool& fetched_again)
{
    {
        std::lock_guard lock(core_.mutex);
        if (auto name = core_.book.member_name(group, member))
            return *name;
    }
    if (fetched_again)
        return {};
    fetched_again = true;
    try {
        std::vector<ContactRecord> records = contacts_.fetch_groups("dispatch_loop", s, {group});
        std::lock_guard lock(core_.mutex);
        if (core_.session.generation == s.generation) {
            core_.book.merge(records);
            if (auto name = core_.book.member_name(group, member))
                return *name;
        }
    } catch (const ChatError& e) {
        diagnostic(std::string("the group's members could not be fetched: ") + e.what());
    }
    return {};
}

}  // namespace tavrin::web
