// The session state every stage shares, and the helpers its requests go through.
#include "chat/web/session.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <random>

#include "chat/trace_form.h"

namespace tavrin::web {

using json = nlohmann::json;

namespace {

// What a transfer that failed means to the person at the window. An HTTP
// status reached the service, and is the code it gave.
ChatError transport_failure(const char* op, const TransportError& e)
{
    // An unreachable service keeps code 0 with its own cause, and an HTTP status becomes the code.
    // A too large or broken answer counts as malformed. Aborted and other fall through to the
    // generic error below.
    switch (e.kind()) {
    case TransportFailure::unreachable: return ChatError(op, 0, e.what(), FailureCause::Unreachable);
    case TransportFailure::http_status: return ChatError(op, e.status(), e.what(), FailureCause::Other);
    case TransportFailure::too_large:
    case TransportFailure::broken_answer: return ChatError(op, 0, e.what(), FailureCause::Malformed);
    case TransportFailure::aborted:
    case TransportFailure::other: break;
    }
    return ChatError(op, 0, e.what(), FailureCause::Other);
}

// The calling thread's latest request: the jar's change count when it took
// its cookies, and whether it may be asked once more should they be renewed
// meanwhile.
thread_local unsigned long carried_cookies = 0;
// The flag is true only while a FirstTryWithTheseCookies lives on this thread. It is thread_local
// because each thread's request makes its own try.
thread_local bool first_try_with_these_cookies = false;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

}  // namespace

long long now_ms()
{
    using namespace std::chrono;
    // This is wall-clock milliseconds since the epoch; client_msg_id appends four random digits to
    // it.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string random_digits(int n)
{
    // There is one engine per thread, seeded once, so the threads need no lock to draw from it.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 9);
    std::string out;
    for (int i = 0; i < n; ++i)
        out += static_cast<char>('0' + digit(engine));
    return out;
}

std::string url_encode(std::string_view text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Only unreserved characters stay as they are. Every other byte, each byte of a multibyte
        // UTF-8 character included, becomes %XX in upper case. Example: space 0x20 gives 2 and 0,
        // so "%20"; "é" (C3 A9) gives "%C3%A9".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool ends_session(long code) { return code == 1100 || code == 1101 || code == 1102; }

void diagnostic(std::string line)
{
    static std::mutex mutex;
    // Newlines are replaced before escaping, so one call always writes exactly one line.
    std::replace(line.begin(), line.end(), '\n', ' ');
    // The line may carry the service's own words or a name, which must not
    // drive the terminal.
    line = trace_form(line);
    // Only the write is locked, so the lines of both threads never interleave.
    std::lock_guard lock(mutex);
    std::cerr << "tavrin: " << line << '\n' << std::flush;
}

std::string dump(const json& body)
{
    // A text with broken UTF-8 still goes out rather than failing to encode.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void report_skipped(const char* operation, const std::vector<SkippedEntry>& skipped)
{
    // An empty list writes nothing.
    for (const SkippedEntry& entry : skipped)
        diagnostic(std::string(operation) + ": an entry of the answer was left out: " + entry.describe());
}

SessionCore::SessionCore(std::string origin, std::string state_path, WebClientSettings settings)
    : endpoints(std::move(origin)),
      state_path(std::move(state_path)),
      settings(settings),
      http(settings.connect_timeout, kUserAgent, settings.test_network),
      pace(settings, stop_mutex, stop_cv, stopped,
           {[this](const std::string& operation, std::chrono::milliseconds pause) {
                // The listener is loaded afresh on each notice; while none is set, the notice is
                // dropped.
                if (ClientNotices* told = notices.load())
                    told->send_paused(operation, pause);
            },
            [this](SendWait why, std::chrono::milliseconds spacing) {
                if (ClientNotices* told = notices.load())
                    told->send_waiting(why, spacing);
            }})
{
}

// --- the live login ----------------------------------------------------------

bool SessionCore::logged_in() const
{
    std::lock_guard lock(mutex);
    return live;
}

Session SessionCore::live_session(const char* op) const
{
    std::lock_guard lock(mutex);
    // A non-zero ended_code while no login is live separates a session the service ended from
    // never having logged in. The session is returned by copy, for use without the lock.
    if (!live && ended_code != 0)
        throw ChatError(op, ended_code, "the session has ended", FailureCause::SessionEnded, ended_right_after_login);
    if (!live)
        throw ChatError(op, 0, "not logged in");
    return session;
}

std::string SessionCore::own_user_name() const
{
    std::lock_guard lock(mutex);
    return book.own().UserName;
}

FirstTryWithTheseCookies::FirstTryWithTheseCookies() { first_try_with_these_cookies = true; }
FirstTryWithTheseCookies::~FirstTryWithTheseCookies() { first_try_with_these_cookies = false; }

void SessionCore::end_session(unsigned long generation, long code)
{
    bool right_after_login = false;
    KeptLoginState kept;
    std::uint64_t order = 0;
    {
        std::lock_guard lock(mutex);
        // The generation check means a late refusal for an older login leaves a newer live one
        // alone, and a second call for the same login does nothing.
        if (!live || session.generation != generation)
            return;
        live = false;
        ended_code = code;
        // The early-logout judgement is stored with the code, so that every later live_session
        // raise tells the same thing.
        ended_right_after_login = right_after_login = ends_right_after_login(code, session);
        // Ordered under the lock, so that no renewal of the live session's
        // state taken before it is written after it.
        kept = kept_state_of(session, book.own().UserName).without_session();
        order = keeper.next_order();
    }
    keeper.keep(kept, order);
    diagnostic("the session has ended (code " + std::to_string(code) + ")"
               + (right_after_login ? ", right after the login" : ""));
}

bool SessionCore::ends_right_after_login(long code, const Session& s) const
{
    // Only 1102 counts, and only for a fresh login. Example: with a one-minute window, 1102 twenty
    // seconds after the login gives true. A kept login taken up again, with fresh_since unset,
    // never does.
    return code == 1102 && s.fresh_since
           && std::chrono::steady_clock::now() - *s.fresh_since < settings.early_logout_window;
}

ChatError SessionCore::session_ended(const char* op, long code, const Session& s) const
{
    return ChatError(op, code, "the session has ended", FailureCause::SessionEnded, ends_right_after_login(code, s));
}

void SessionCore::ended(const char* op, long code, const Session& s)
{
    // The retry is allowed only on the first try, and only if the jar changed after this thread
    // took its cookies. The second attempt runs with the flag cleared, so its refusal ends the
    // session.
    if (first_try_with_these_cookies && http.cookie_changes() != carried_cookies)
        throw CookiesRenewed(op, code, "refused with cookies that have been renewed since");
    end_session(s.generation, code);
    throw session_ended(op, code, s);
}

// --- the kept login ----------------------------------------------------------

KeptLoginState SessionCore::kept_state_of(const Session& s, const std::string& own) const
{
    // The cookies are exported from the jar as it is at the call, not as the session first had
    // them.
    return {s.origin, s.uin, s.sid, s.skey, s.pass_ticket, s.device_id, own, http.export_cookies()};
}

void SessionCore::renew_kept_login()
{
    // cookies_seen moves even when no login is live, so a jar change while logged out does not set
    // off a write after every request.
    cookies_seen = http.cookie_changes();
    KeptLoginState kept;
    std::uint64_t order = 0;
    {
        std::lock_guard lock(mutex);
        if (!live)
            return;
        kept = kept_state_of(session, book.own().UserName);
        order = keeper.next_order();
    }
    keeper.keep(kept, order);
}

// --- stopping ----------------------------------------------------------------

void SessionCore::stop()
{
    {
        std::lock_guard lock(stop_mutex);
        stopped = true;
    }
    // The notify comes after the lock is released. Each waiter's predicate reads stopped, so none
    // misses it.
    stop_cv.notify_all();
    try {
        // The flush may throw, and stop must still finish.
        keeper.flush();
    } catch (const std::exception&) {
        // Told by the keeper; stopping goes on.
    }
}

void SessionCore::wait_for(std::chrono::milliseconds pause)
{
    std::unique_lock lock(stop_mutex);
    // The predicate covers spurious wakeups and a stop that came before the wait began: the pause
    // then returns at once.
    stop_cv.wait_for(lock, pause, [&] { return stopped.load(); });
}

// --- requests ----------------------------------------------------------------

std::string SessionCore::client_msg_id() { return std::to_string(now_ms()) + random_digits(4); }

json SessionCore::base_request(const Session& s)
{
    long long uin = 0;
    try {
        // A uin that is not a number, or is out of range, is sent as 0.
        uin = std::stoll(s.uin);
    } catch (...) {
    }
    return {{"Uin", uin}, {"Sid", s.sid}, {"Skey", s.skey}, {"DeviceID", s.device_id}};
}

void SessionCore::check(const char* op, const BaseResponse& base, const Session& s)
{
    if (base.ret == 0)
        return;
    // ended never returns: it raises either CookiesRenewed or the session's end.
    if (ends_session(base.ret))
        ended(op, base.ret, s);
    // Any other non-zero Ret is a refusal, with a default message when the service gave none.
    throw ChatError(op, base.ret, base.message.empty() ? "the service refused the request" : base.message,
                    FailureCause::Refused);
}

HttpResponse SessionCore::perform(const char* op, HttpRequest request, const Session& s)
{
    // The login's requests name the page they come from; the rest the session's host.
    const bool has_referer = std::any_of(request.headers.begin(), request.headers.end(), [](const std::string& h) {
        static constexpr std::string_view kName = "referer:";
        return h.size() >= kName.size() && std::equal(kName.begin(), kName.end(), h.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        });
    });
    if (!has_referer)
        request.headers.push_back("Referer: " + s.origin + "/");
    // A caller's own abort is kept. Otherwise the lambda holds its own copy of abandoned, so the
    // check still works however long the transfer outlives the caller's Session.
    if (!request.abort)
        request.abort = [this, abandoned = s.abandoned] { return stopped.load() || (abandoned && abandoned()); };
    // Whatever the answer, it may have set cookies: the kept login follows.
    struct FollowCookies {
        SessionCore& core;
        // The destructor runs after the return and also while an error propagates. It catches
        // everything because an exception escaping it during unwinding would terminate the
        // program.
        ~FollowCookies()
        {
            try {
                if (core.http.cookie_changes() != core.cookies_seen.load())
                    core.renew_kept_login();
                else
                    core.keeper.keep_when_due();
            } catch (const std::exception& e) {
                diagnostic(std::string("the login could not be kept for next time: ") + e.what());
            }
        }
    } follow{*this};
    try {
        // The jar's count is recorded just before the transfer, so that ended() can tell whether
        // another answer renewed the cookies meanwhile.
        carried_cookies = http.cookie_changes();
        return http.perform(request);
    } catch (const TransportError& e) {
        // An abort becomes Stopping when the client is stopping, and Cancelled when only the fresh
        // login was abandoned.
        if (e.aborted())
            throw stopped ? ChatError(op, 0, "the client is stopping", FailureCause::Stopping)
                          : ChatError(op, 0, "the request was abandoned", FailureCause::Cancelled);
        // AnswerTooLarge is its own type so that callers can tell that asking again brings the
        // same oversized answer.
        if (e.kind() == TransportFailure::too_large)
            throw AnswerTooLarge(op, 0, e.what(), FailureCause::Malformed);
        throw transport_failure(op, e);
    }
}

HttpResponse SessionCore::get(const char* op, const std::string& url, const Session& s,
                              std::chrono::milliseconds timeout, size_t max_body)
{
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.max_body = max_body;
    return perform(op, std::move(request), s);
}

HttpResponse SessionCore::post_json(const char* op, const std::string& url, const json& body, const Session& s,
                                    size_t max_body)
{
    HttpRequest request;
    request.max_body = max_body;
    request.url = url;
    request.post = true;
    request.body = dump(body);
    request.content_type = "application/json;charset=UTF-8";
    // A POST always uses the configured request timeout, whereas get takes its timeout from the
    // caller.
    request.timeout = settings.request_timeout;
    return perform(op, std::move(request), s);
}

}  // namespace tavrin::web
