// What the stages of the web client share; private to the client's own rooms
// in chat/web/ (web_chat_client, login, contacts, receiving, sending).
//
// `Session` is one login's tokens and keys, copied by every request so that a
// request never holds the lock. `SessionCore` holds the transport, the live
// login with what we know of the account, the stop flag, the account's one
// pace for sending, and the helpers every request goes through: the
// BaseRequest, perform/get/post_json (Referer, unless the request brings its
// own, and the stop check added), and check, which ends the session on the
// codes that say it is over (unless the request carried cookies renewed
// since: with_current_cookies). The kept login follows the live session:
// every change of the session's keys writes it anew, a change of the
// cookies alone at most once a minute (login_keeper.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat_client.h"
#include "chat/web/contact_book.h"
#include "chat/web/counted_lines.h"
#include "chat/web/http/http_transport.h"
#include "chat/web/login_keeper.h"
#include "chat/web/answers/answer_readers.h"
#include "chat/web/send_pace.h"
#include "chat/web/service_endpoints.h"
#include "chat/web/web_chat_client.h"

namespace tavrin::web {

long long now_ms();
std::string random_digits(int n);
std::string url_encode(std::string_view text);
bool ends_session(long code);
// Standard error is shared by both threads: one whole line at a time, its
// control characters escaped as the trace escapes them.
void diagnostic(std::string line);
std::string dump(const nlohmann::json& body);
// Entries of an answer that could not be read were left out so that the rest
// of it could be used; what they were (never what they held) goes to
// standard error, a line each.
void report_skipped(const char* operation, const std::vector<SkippedEntry>& skipped);

// A failure whose answer went past the request's cap: asking again gets the
// same answer. Raised as any ChatError to the client's callers.
class AnswerTooLarge : public ChatError {
public:
    using ChatError::ChatError;
};

// A refusal as the session's end (1100-1102) of a request whose cookies an
// answer to another request renewed while it was on its way: the session
// may well live on under the new ones (see SessionCore::with_current_cookies).
class CookiesRenewed : public ChatError {
public:
    using ChatError::ChatError;
};

template <typename Parse>
auto parsed(const char* operation, Parse parse)
{
    try {
        return parse();
    } catch (const MalformedAnswer& e) {
        throw ChatError(operation, 0, std::string("malformed answer: ") + e.what(), FailureCause::Malformed);
    }
}

struct Session {
    std::string origin;  // the session role; push and file derive from it
    std::string push;
    std::string file;
    std::string uin;
    std::string sid;
    std::string skey;
    std::string pass_ticket;
    std::string device_id;
    SyncKey sync_key;
    SyncKey check_key;
    unsigned long generation = 0;  // which login this is; 0 before it is live
    // A fresh login's (a scan's or a push's): since when it stands; unset
    // for a kept login taken up again.
    std::optional<std::chrono::steady_clock::time_point> fresh_since;
    // While a fresh login starts its session: true once the person
    // cancelled, which ends its requests at once. Gone once it is live.
    std::function<bool()> abandoned;
};

class SessionCore {
public:
    SessionCore(std::string origin, std::string state_path, WebClientSettings settings);

    // --- the live login ----------------------------------------------------

    bool logged_in() const;
    // Raises "not logged in", or the end of the session when the service ended it.
    Session live_session(const char* op) const;
    std::string own_user_name() const;
    // Only the login of that generation ends; a newer one stays live. The
    // kept login keeps what a push login needs, without the session.
    void end_session(unsigned long generation, long code);
    // Whether `code` ending this session now is the service dropping a fresh
    // login it had only just accepted: 1102 (the session is invalid) within
    // the first minute. 1100 and 1101 have causes of their own (logged out on
    // the phone, logged in elsewhere), whenever they come.
    bool ends_right_after_login(long code, const Session& s) const;
    // The raise of a session's end with that code.
    ChatError session_ended(const char* op, long code, const Session& s) const;
    // The service said the session is over (1100-1102) to a request of the
    // calling thread: the session ends and this raises its end, unless the
    // request carried cookies renewed since, within with_current_cookies.
    [[noreturn]] void ended(const char* op, long code, const Session& s);
    // Runs `attempt` (one request of the live session, its answer read and
    // checked). When the service refused it as the session's end while the
    // cookies it carried had been renewed meanwhile, by an answer to another
    // request, it runs once more with the new ones: only a refusal of the
    // current cookies ends the session.
    template <typename Attempt>
    auto with_current_cookies(const char* op, Attempt&& attempt) -> decltype(attempt());
    // One request of a send under the account's pace (SendPace::request),
    // made with the current cookies as with_current_cookies makes it.
    void paced_request(SendPace::Call& call, const char* op, bool counted, const std::function<void()>& attempt)
    {
        pace.request(call, op, counted, [&] { with_current_cookies(op, attempt); });
    }

    // --- the kept login ----------------------------------------------------

    // The state to keep for this session, with the jar's cookies as they are.
    KeptLoginState kept_state_of(const Session& s, const std::string& own) const;
    // Writes the kept login anew when the live session's cookies or keys
    // are no longer what it holds; nothing while no login is live. Taken
    // under the lock, written outside it (see LoginKeeper::keep).
    void renew_kept_login();

    // --- stopping ----------------------------------------------------------

    // Every wait of the client (its pauses, the pace, the incoming queue)
    // waits on stop_mutex and stop_cv, so that this ends them all at once.
    // A kept login that waits for its minute is written now.
    void stop();
    // A pause that ends at once when the client stops.
    void wait_for(std::chrono::milliseconds pause);
    // Whether the calling thread runs the handlers: what it sends are replies.
    bool on_handling_thread() const { return std::this_thread::get_id() == handling_thread.load(); }

    // --- requests ----------------------------------------------------------

    static std::string client_msg_id();
    static nlohmann::json base_request(const Session& s);
    // A non-zero Ret raises; one that says the session is over also ends it.
    void check(const char* op, const BaseResponse& base, const Session& s);
    HttpResponse perform(const char* op, HttpRequest request, const Session& s);
    // An answer larger than max_body raises AnswerTooLarge.
    HttpResponse get(const char* op, const std::string& url, const Session& s, std::chrono::milliseconds timeout,
                     size_t max_body = kDefaultMaxBody);
    HttpResponse post_json(const char* op, const std::string& url, const nlohmann::json& body, const Session& s,
                           size_t max_body = kDefaultMaxBody);

    ServiceEndpoints endpoints;
    const std::string state_path;
    const WebClientSettings settings;
    HttpTransport http;

    std::atomic<ClientNotices*> notices{nullptr};
    LoginKeeper keeper{state_path, notices, settings.kept_cookies_every};
    // The jar's change count when the kept login was last looked at.
    std::atomic<unsigned long> cookies_seen{0};
    std::atomic<bool> stopped{false};
    std::mutex stop_mutex;
    std::condition_variable stop_cv;

    // Every send of the session passes it; the account's limit is the
    // account's, not a send's.
    SendPace pace;
    // The lines of requests asked once more with renewed cookies.
    CountedLines asked_again;
    // The thread that runs the dispatch loop's handlers, while one runs.
    std::atomic<std::thread::id> handling_thread{};

    // The live login and what we know of the account.
    mutable std::mutex mutex;
    bool live = false;
    // The code the service ended the last session with, while no new one is
    // live: what every later operation tells its caller.
    long ended_code = 0;
    bool ended_right_after_login = false;
    Session session;
    ContactBook book;
    unsigned long generation = 0;
};

// Whether the calling thread's request runs within with_current_cookies
// for the first time.
struct FirstTryWithTheseCookies {
    FirstTryWithTheseCookies();
    ~FirstTryWithTheseCookies();
};

template <typename Attempt>
auto SessionCore::with_current_cookies(const char* op, Attempt&& attempt) -> decltype(attempt())
{
    try {
        FirstTryWithTheseCookies first;
        return attempt();
    } catch (const CookiesRenewed& e) {
        asked_again.tell(std::string(op) + " " + std::to_string(e.code()),
                         std::string(op) + ": refused with " + std::to_string(e.code())
                             + ", but it carried cookies renewed since; asked once more with the new ones");
    }
    return attempt();
}

}  // namespace tavrin::web
