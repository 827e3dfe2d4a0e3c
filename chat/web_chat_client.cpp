/*
 * Implements the web client in one Impl object: login (a kept login reused, or a fresh one through
 * a QR code polled until it is confirmed), the paged contact list and group lookups, receiving
 * through a synccheck long poll followed by webwxsync, delivery to the registered handlers, and
 * sending texts, pictures and friend requests. The live login, the contact book, the login counter
 * and the seen message ids are shared under mutex_. Each operation copies a Session snapshot out
 * of that state, makes its requests without the lock, and writes results back only if the
 * snapshot's generation still matches the live login. Every operation except login,
 * register_handler and stop needs a live login first, or it throws "not logged in". stop sets a
 * flag that cuts short waits and aborts requests in progress, and the flag is never cleared.
 */
#include "chat/web_chat_client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <unordered_set>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "chat/contact_book.h"
#include "chat/http_transport.h"
#include "chat/incoming_messages.h"
#include "chat/kept_login_state.h"
#include "chat/protocol_parsers.h"
#include "chat/qr_code.h"
#include "chat/service_endpoints.h"

namespace tavrin {
namespace {

using json = nlohmann::json;
using namespace web;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
// Sent as the appid of every jslogin request that asks for a new QR code.
constexpr const char* kAppId = "wx782c26e4c19acffb";
// The most groups asked for in one webwxbatchgetcontact request; for example, 120 groups take
// three requests of 50, 50 and 20.
constexpr size_t kBatchLimit = 50;
// A bound on the webwxgetcontact pages; past it fetch_contact_list throws instead of paging on.
constexpr int kMaxContactPages = 1000;

// Wall-clock milliseconds since the epoch, used for the r and _ query values, the ClientMediaId
// and the first digits of message ids.
long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string random_digits(int n)
{
    // One engine per thread, seeded once from random_device, so callers on different threads need
    // no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 9);
    std::string out;
    for (int i = 0; i < n; ++i)
        out += static_cast<char>('0' + digit(engine));
    return out;
}

// Percent-encodes every byte except letters, digits and "-._~". Multi-byte characters are encoded
// byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two %XX groups.
std::string url_encode(std::string_view text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The byte is converted to unsigned char before isalnum, which keeps bytes of 0x80 and
        // above within the range the function accepts.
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

// The Ret or retcode values that mean the service has ended the session. check, receive_once and
// finish_login treat these as ending the login rather than as one failed request.
bool ends_session(long code) { return code == 1100 || code == 1101 || code == 1102; }

// Standard error is shared by both threads: one whole line at a time.
void diagnostic(std::string line)
{
    static std::mutex mutex;
    // Embedded newlines are flattened to spaces, so a multi-line error text still comes out as one
    // line.
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::lock_guard lock(mutex);
    std::cerr << "tavrin: " << line << '\n' << std::flush;
}

// The MD5 of the whole picture as 32 lowercase hex digits, two for each of the 16 digest bytes,
// sent as FileMd5.
std::string md5_hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw ChatError("send_picture_file", 0, "cannot compute the picture's checksum");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Takes the text after the last dot, lowercased, so "A.JPG" gives image/jpeg. No dot, or an
// extension that is not listed, gives application/octet-stream.
std::string mime_type_of(const std::string& path)
{
    std::string ext;
    if (auto dot = path.rfind('.'); dot != std::string::npos)
        ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "bmp") return "image/bmp";
    if (ext == "webp") return "image/webp";
    return "application/octet-stream";
}

// Only '/' is treated as a separator; a path without one is returned whole.
std::string base_name(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file's modification time in UTC, written in a browser-style date format. If stat fails, the
// current time is used instead, so the upload still goes out.
std::string last_modified_text(const std::string& path)
{
    struct stat info {};
    std::time_t when = ::stat(path.c_str(), &info) == 0 ? info.st_mtime : std::time(nullptr);
    std::tm tm {};
    gmtime_r(&when, &tm);
    char buffer[96];
    // The longest text this format produces fits well within the 96-byte buffer.
    std::strftime(buffer, sizeof buffer, "%a %b %d %Y %H:%M:%S GMT+0000 (Coordinated Universal Time)", &tm);
    return buffer;
}

std::string dump(const json& body)
{
    // A text with broken UTF-8 still goes out rather than failing to encode.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Turns a MalformedAnswer from any parser into a ChatError with code 0 named after the operation,
// so callers catch one error type. Other exceptions pass through unchanged.
template <typename Parse>
auto parsed(const char* operation, Parse parse)
{
    try {
        return parse();
    } catch (const MalformedAnswer& e) {
        throw ChatError(operation, 0, std::string("malformed answer: ") + e.what());
    }
}

// A snapshot of one login, copied by value into each operation so requests can run without holding
// mutex_.
struct Session {
    std::string origin;  // the session role; push and file derive from it
    // Derived from origin through the endpoints when the session is built: synccheck goes to push
    // and picture uploads go to file.
    std::string push;
    std::string file;
    std::string uin;
    std::string sid;
    std::string skey;
    std::string pass_ticket;
    std::string device_id;
    // sync_key goes with webwxsync and check_key with synccheck. Both start as init's key, and
    // receive_once advances them after each sync.
    SyncKey sync_key;
    SyncKey check_key;
    unsigned long generation = 0;  // which login this is; 0 before it is live
};

// One handler and its filters: the message kinds it accepts and whether it wants group messages.
struct Registration {
    std::vector<MessageKind> kinds;
    std::optional<bool> isGroupChat;
    MessageHandler handler;
};

// Shared between the thread that runs a login and the threads waiting on it. done and error are
// only read or written under login_mutex_.
struct LoginAttempt {
    bool done = false;
    std::optional<ChatError> error;
};

}  // namespace

class WebChatClient::Impl {
public:
    // The HTTP transport is built here with the connect timeout and the user agent; every request
    // goes through it.
    Impl(std::string origin, LoginPrompt& prompt, std::string state_path, WebClientSettings settings)
        : endpoints_(std::move(origin)),
          prompt_(prompt),
          state_path_(std::move(state_path)),
          settings_(settings),
          http_(settings.connect_timeout, kUserAgent)
    {
    }

    // --- login ---------------------------------------------------------

    void login(bool reuse_session)
    {
        // Set only when this call runs the login itself rather than waiting on another caller's.
        std::shared_ptr<LoginAttempt> mine;
        {
            std::unique_lock lock(login_mutex_);
            if (attempt_) {
                // Someone is logging in already: share that login, never a
                // second QR code.
                auto theirs = attempt_;
                // The copy in theirs keeps the attempt alive after its owner resets attempt_, so
                // this waiter can still read done and error.
                login_cv_.wait(lock, [&] { return theirs->done; });
                if (theirs->error)
                    throw ChatError(*theirs->error);
                return;
            }
            // Asking to reuse the session while a login is already live does nothing. Without
            // reuse, a fresh login runs even when one is live.
            if (reuse_session && logged_in())
                return;
            // Published before the lock is released, so any caller arriving from here on waits on
            // this attempt instead of starting its own.
            mine = attempt_ = std::make_shared<LoginAttempt>();
        }
        std::optional<ChatError> error;
        try {
            run_login(reuse_session);
        } catch (const ChatError& e) {
            error = e;
        } catch (const std::exception& e) {
            // Any other exception is turned into a ChatError with code 0, so waiters always get a
            // ChatError to rethrow.
            error = ChatError("login", 0, e.what());
        }
        {
            // done and error are set under the lock before the notify, so every waiter's predicate
            // sees them. Resetting attempt_ lets the next call start a new login.
            std::lock_guard lock(login_mutex_);
            mine->done = true;
            mine->error = error;
            attempt_.reset();
        }
        login_cv_.notify_all();
        // The caller that ran the login throws the same error its waiters throw.
        if (error)
            throw ChatError(*error);
    }

    void set_notices(ClientNotices* notices) { notices_ = notices; }

    bool logged_in() const
    {
        std::lock_guard lock(mutex_);
        return live_;
    }

    // --- handlers and the loop -------------------------------------------

    void register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                          MessageHandler handler)
    {
        std::lock_guard lock(handlers_mutex_);
        // deliver works on a copy of this list, so a handler registered while a message is being
        // delivered is used from the next message on.
        handlers_.push_back(Registration{kinds, isGroupChat, std::move(handler)});
    }

    void dispatch_loop()
    {
        // exchange makes starting the loop atomic: a second call while a loop runs throws instead
        // of polling in parallel.
        if (loop_running_.exchange(true))
            throw ChatError("dispatch_loop", 0, "a dispatch loop is running already");
        // Clears the running flag on every way out, including the throw from live_session below.
        struct Running {
            std::atomic<bool>& flag;
            ~Running() { flag = false; }
        } running{loop_running_};

        Session s = live_session("dispatch_loop");
        auto pause = settings_.first_retry_pause;
        // Each pass reloads the session to pick up the keys receive_once stored. The loop returns
        // once the login ends or a newer login replaces it, so a new login needs a new
        // dispatch_loop call.
        while (!stopped_) {
            {
                std::lock_guard lock(mutex_);
                if (!live_ || session_.generation != s.generation)
                    return;  // ended or replaced meanwhile
                s = session_;
            }
            try {
                if (receive_once(s))
                    return;
                // Any pass that completes without an error brings the retry pause back to the
                // first pause.
                pause = settings_.first_retry_pause;
            } catch (const ChatError& e) {
                // A failure caused by stopping ends the loop without a diagnostic.
                if (stopped_)
                    break;
                std::ostringstream line;
                line << "receiving failed, trying again in " << pause.count() / 1000.0 << " s: " << e.what();
                diagnostic(line.str());
                wait_for(pause);
                // With the default settings the pauses go 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s from
                // there on.
                pause = std::min(pause * 2, settings_.longest_retry_pause);
            }
        }
    }

    void stop()
    {
        {
            std::lock_guard lock(stop_mutex_);
            // The flag is set under stop_mutex_, so a wait_for that has just checked its predicate
            // cannot miss the notify that follows.
            stopped_ = true;
        }
        stop_cv_.notify_all();
    }

    // --- contacts --------------------------------------------------------

    std::vector<Contact> friend_list(bool refresh)
    {
        Session s = live_session("friend_list");
        if (refresh) {
            // Fetched without the lock. The list is stored only if the same login is still live,
            // but the book is returned in either case.
            std::vector<ContactRecord> list = fetch_contact_list("friend_list", s);
            std::lock_guard lock(mutex_);
            if (session_.generation == s.generation)
                book_.replace_contact_list(list);
        }
        std::lock_guard lock(mutex_);
        return book_.friends();
    }

    std::vector<Contact> group_chat_list()
    {
        // Called only to throw when no login is live; the snapshot it returns is not used.
        live_session("group_chat_list");
        std::lock_guard lock(mutex_);
        return book_.groups();
    }

    std::optional<Contact> find_friend(const std::string& user_name)
    {
        live_session("find_friend");
        std::lock_guard lock(mutex_);
        return book_.find_friend(user_name);
    }

    // --- sending ---------------------------------------------------------

    void send_text(const std::string& text, const std::string& to)
    {
        const char* op = "send_text";
        Session s = live_session(op);
        // One id serves as both LocalID and ClientMsgId.
        std::string id = client_msg_id();
        json body = {
            {"BaseRequest", base_request(s)},
            {"Msg", {{"Type", 1}, {"Content", text}, {"FromUserName", own_user_name()}, {"ToUserName", to},
                     {"LocalID", id}, {"ClientMsgId", id}}},
            {"Scene", 0},
        };
        auto r = post_json(op, s.origin + kCgiPath + "webwxsendmsg?lang=zh_CN&pass_ticket=" + s.pass_ticket, body, s);
        SendAnswer answer = parsed(op, [&] { return parse_send_answer(r.body); });
        // Throws on any non-zero Ret, and also ends the session if the Ret is one of the codes
        // that end it.
        check(op, answer.base, s);
    }

    void send_picture_file(const std::string& path, const std::string& to)
    {
        const char* op = "send_picture_file";
        Session s = live_session(op);
        std::string data;
        {
            std::ifstream in(path, std::ios::binary);
            if (!in)
                throw ChatError(op, 0, "cannot read the picture file " + path);
            // The whole picture is read into memory, because the checksum and every chunk are
            // taken from it.
            data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad())
                throw ChatError(op, 0, "cannot read the picture file " + path);
        }
        // An empty file would give zero chunks, and so no MediaId, so it is refused before any
        // request is made.
        if (data.empty())
            throw ChatError(op, 0, "the picture file is empty: " + path);

        const std::string own = own_user_name();
        const std::string name = base_name(path);
        const std::string type = mime_type_of(path);
        const std::string modified = last_modified_text(path);
        const size_t total = data.size();
        // Ceiling division: for example, 1,200,000 bytes in 524,288-byte pieces give 3 chunks, of
        // 524,288, 524,288 and 151,424 bytes.
        const size_t chunks = (total + kUploadChunk - 1) / kUploadChunk;
        // The same description goes with every chunk and covers the whole file: StartPos stays 0
        // and DataLen is the full length.
        json upload_request = {
            {"UploadType", 2}, {"BaseRequest", base_request(s)}, {"ClientMediaId", now_ms()},
            {"TotalLen", total}, {"StartPos", 0}, {"DataLen", total}, {"MediaType", 4},
            {"FromUserName", own}, {"ToUserName", to}, {"FileMd5", md5_hex(data)},
        };
        // Read once from the cookie jar for all chunks; an empty value is sent if the cookie is
        // missing.
        const std::string data_ticket = http_.cookie_value("webwx_data_ticket").value_or("");

        std::string media_id;
        for (size_t chunk = 0; chunk < chunks; ++chunk) {
            HttpRequest request;
            request.url = s.file + kCgiPath + "webwxuploadmedia?f=json";
            request.post = true;
            request.timeout = settings_.request_timeout;
            request.form = {
                {"id", "WU_FILE_0", "", ""},
                {"name", name, "", ""},
                {"type", type, "", ""},
                {"lastModifiedDate", modified, "", ""},
                {"size", std::to_string(total), "", ""},
            };
            // The chunk count and the zero-based index are sent only when the file takes more than
            // one chunk.
            if (chunks > 1) {
                request.form.push_back({"chunks", std::to_string(chunks), "", ""});
                request.form.push_back({"chunk", std::to_string(chunk), "", ""});
            }
            request.form.push_back({"mediatype", "pic", "", ""});
            request.form.push_back({"uploadmediarequest", dump(upload_request), "", ""});
            request.form.push_back({"webwx_data_ticket", data_ticket, "", ""});
            request.form.push_back({"pass_ticket", s.pass_ticket, "", ""});
            // substr clamps at the end of the data, so the last piece holds only what is left.
            // This part carries the file name and type as a file upload.
            request.form.push_back({"filename", data.substr(chunk * kUploadChunk, kUploadChunk), name, type});
            HttpResponse r = perform(op, std::move(request), s);
            UploadAnswer answer = parsed(op, [&] { return parse_upload_answer(r.body); });
            check(op, answer.base, s);
            // Only the last chunk's answer is expected to carry the MediaId that the picture
            // message refers to.
            if (chunk + 1 == chunks)
                media_id = answer.media_id;
        }
        if (media_id.empty())
            throw ChatError(op, 0, "the upload gave no MediaId");

        std::string id = client_msg_id();
        json body = {
            {"BaseRequest", base_request(s)},
            {"Msg", {{"Type", 3}, {"MediaId", media_id}, {"Content", ""}, {"FromUserName", own},
                     {"ToUserName", to}, {"LocalID", id}, {"ClientMsgId", id}}},
            {"Scene", 0},
        };
        // A Type 3 message that refers to the uploaded picture by MediaId, with empty Content.
        auto r = post_json(op, s.origin + kCgiPath + "webwxsendmsgimg?fun=async&f=json&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                           body, s);
        SendAnswer answer = parsed(op, [&] { return parse_send_answer(r.body); });
        check(op, answer.base, s);
    }

    void befriend(const std::string& user_name)
    {
        const char* op = "befriend";
        Session s = live_session(op);
        std::optional<std::string> ticket;
        {
            std::lock_guard lock(mutex_);
            // A ticket exists when deliver has recorded an incoming friend request from this user.
            ticket = book_.pending_ticket(user_name);
        }
        // A pending request is accepted with its ticket; otherwise we ask.
        const int opcode = ticket ? 3 : 2;
        json body = {
            {"BaseRequest", base_request(s)},
            {"Opcode", opcode},
            {"VerifyUserListSize", 1},
            {"VerifyUserList", json::array({{{"Value", user_name}, {"VerifyUserTicket", ticket.value_or("")}}})},
            {"VerifyContent", ""},
            {"SceneListCount", 1},
            {"SceneList", json::array({33})},
            {"skey", s.skey},
        };
        auto r = post_json(op, s.origin + kCgiPath + "webwxverifyuser?r=" + std::to_string(now_ms())
                                   + "&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                           body, s);
        BaseResponse base = parsed(op, [&] { return parse_plain_answer(r.body); });
        check(op, base, s);
        // The request is marked accepted only after the service agreed, and only in the book of
        // the same login.
        if (opcode == 3) {
            std::lock_guard lock(mutex_);
            if (session_.generation == s.generation)
                book_.accept_request(user_name);
        }
    }

private:
    // --- the login's steps -------------------------------------------------

    void run_login(bool reuse_session)
    {
        // Checked first, so a stopped client never shows a QR code or touches the kept state.
        if (stopped_)
            throw ChatError("login", 0, "the client is stopping");
        if (reuse_session) {
            if (auto kept = load_kept_login_state(state_path_)) {
                // The kept origin must map to an origin the endpoints allow. If it does not, or
                // the kept login fails, the kept file is deleted and a fresh login follows.
                auto origin = endpoints_.kept_session_origin(kept->session_origin);
                if (origin) {
                    kept->session_origin = *origin;
                    if (try_kept_login(*kept))
                        return;
                }
                delete_kept_login_state(state_path_);
            }
        }
        fresh_login();
    }

    bool try_kept_login(const KeptLoginState& kept)
    {
        // The cookie jar is replaced by the kept cookies, so the kept sid and skey are sent with
        // the cookies they came with.
        http_.clear_cookies();
        http_.import_cookies(kept.cookies);
        Session s;
        s.origin = kept.session_origin;
        s.push = endpoints_.push_origin(s.origin);
        s.file = endpoints_.file_origin(s.origin);
        s.uin = kept.uin;
        s.sid = kept.sid;
        s.skey = kept.skey;
        s.pass_ticket = kept.pass_ticket;
        // The kept device id is reused; a missing one is replaced by "e" and 15 random digits, as
        // in a fresh login.
        s.device_id = kept.device_id.empty() ? "e" + random_digits(15) : kept.device_id;
        InitAnswer init;
        try {
            // Any failure means falling back to a fresh login, unless the client is stopping; in
            // that case the error is passed on so no QR code is shown.
            init = webwxinit("login", s);
        } catch (const ChatError&) {
            if (stopped_)
                throw;
            return false;
        }
        if (init.base.ret != 0)
            return false;
        finish_login(s, init);
        return true;
    }

    void fresh_login()
    {
        // Cleared so cookies from a failed kept login do not mix into the new one.
        http_.clear_cookies();
        std::string redirect;
        // The prompt runs the scan wait inside itself. redirect stays empty unless wait_for_scan
        // returned, which it does only with a confirmed login.
        prompt_.present([&] { redirect = wait_for_scan(); });
        if (redirect.empty())
            throw ChatError("login", 0, "the login was not confirmed");
        // The redirect's host has to map to an allowed session origin; any other host ends the
        // login before a request is sent to it.
        auto origin = endpoints_.session_origin_of(redirect);
        if (!origin)
            throw ChatError("login", 0, "the service sent the login to a host that is not allowed");

        Session s;
        s.origin = *origin;
        s.push = endpoints_.push_origin(s.origin);
        s.file = endpoints_.file_origin(s.origin);
        s.device_id = "e" + random_digits(15);
        // The parameters are appended with ? or &, whichever fits: for example, "…page?ticket=x"
        // becomes "…page?ticket=x&fun=new&version=v2".
        std::string url = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "fun=new&version=v2";
        HttpResponse r = get("login", url, s, settings_.request_timeout);
        LoginTokens tokens = parsed("login", [&] { return parse_login_xml(r.body); });
        if (tokens.ret != 0)
            throw ChatError("login", tokens.ret, tokens.message.empty() ? "the service refused the login" : tokens.message);
        s.uin = tokens.wxuin;
        s.sid = tokens.wxsid;
        s.skey = tokens.skey;
        s.pass_ticket = tokens.pass_ticket;

        // Unlike a kept login, a refused init here is an error rather than a reason to try
        // something else.
        InitAnswer init = webwxinit("login", s);
        if (init.base.ret != 0)
            throw ChatError("login", init.base.ret,
                            init.base.message.empty() ? "the service refused the session" : init.base.message);
        finish_login(s, init);
    }

    // Runs inside the prompt: shows each code and waits for its scan.
    // Returns the confirmed login's redirect_uri.
    std::string wait_for_scan()
    {
        // Run before every request, so both a stop and a cancelled prompt end the wait, each with
        // its own message.
        auto check_cancel = [&] {
            if (stopped_)
                throw ChatError("login", 0, "the client is stopping");
            if (prompt_.cancelled())
                throw ChatError("login", 0, "the login was cancelled");
        };
        Session referer;
        // On the live hosts the Referer comes from the fixed page origin; otherwise, as on a
        // simulated service, it is the login origin.
        referer.origin = endpoints_.live() ? std::string("https://wx.qq.com") : endpoints_.login_origin();
        const std::string login_page =
            (endpoints_.live() ? std::string("https://wx.qq.com") : endpoints_.login_origin()) + kCgiPath
            + "webwxnewloginpage";
        // Each pass of the outer loop fetches and shows one QR code; the inner loop polls until
        // that code is confirmed or has expired.
        while (true) {
            check_cancel();
            HttpResponse js = get("login",
                                  endpoints_.login_origin() + "/jslogin?appid=" + kAppId
                                      + "&fun=new&lang=zh_CN&redirect_uri=" + url_encode(login_page)
                                      + "&_=" + std::to_string(now_ms()),
                                  referer, settings_.request_timeout);
            JsLoginAnswer code = parsed("login", [&] { return parse_jslogin(js.body); });
            if (code.code != 200)
                throw ChatError("login", code.code, "the service gave no QR code");
            const std::string qr_text = endpoints_.qr_text(code.uuid);
            prompt_.show_code(qr_text);
            draw_code(qr_text);

            bool told_scanned = false;
            // The first poll of each code sends tip=1 and every later one tip=0.
            int tip = 1;
            while (true) {
                check_cancel();
                HttpRequest request;
                request.url = endpoints_.login_origin() + kCgiPath + "login?loginicon=true&uuid="
                              + url_encode(code.uuid) + "&tip=" + std::to_string(tip) + "&r="
                              + std::to_string(~now_ms()) + "&_=" + std::to_string(now_ms());
                request.timeout = settings_.long_poll_timeout;
                // This callback replaces the default one, so the long poll also ends when the
                // prompt is cancelled and not only on a stop.
                request.abort = [this] { return stopped_ || prompt_.cancelled(); };
                HttpResponse r;
                try {
                    r = perform("login", std::move(request), referer);
                } catch (const ChatError&) {
                    // If a failed poll was caused by a stop or a cancel, that reason is the one
                    // thrown; otherwise the transport error ends the login.
                    check_cancel();
                    throw;
                }
                LoginPollAnswer poll = parsed("login", [&] { return parse_login_poll(r.body); });
                tip = 0;
                // A 408 answer leads straight to the next poll for the same code.
                if (poll.code == 408)
                    continue;
                if (poll.code == 201) {
                    // The scanned notice goes to the prompt only once per code, however many 201
                    // answers follow.
                    if (!told_scanned) {
                        told_scanned = true;
                        prompt_.scanned();
                        diagnostic("the code was scanned: confirm the login on the phone");
                    }
                    continue;
                }
                // Breaking out of the inner loop makes the outer loop fetch and show a new code.
                if (poll.code == 400) {
                    diagnostic("the code expired: showing a new one");
                    break;
                }
                if (poll.code == 200)
                    return poll.redirect_uri;
                throw ChatError("login", poll.code, "unexpected answer while waiting for the scan");
            }
        }
    }

    // Draws the code as text on standard error. A failure is only reported, since the prompt has
    // already been given the code's text.
    void draw_code(const std::string& url)
    {
        try {
            std::string art = qr_as_text(qr_modules(url));
            static std::mutex mutex;
            std::lock_guard lock(mutex);
            std::cerr << "tavrin: scan this code with the phone to log in (" << url << "):\n" << art << std::flush;
        } catch (const std::exception& e) {
            diagnostic(std::string("cannot draw the login code: ") + e.what());
        }
    }

    InitAnswer webwxinit(const char* op, const Session& s)
    {
        json body = {{"BaseRequest", base_request(s)}};
        // The r value is the negated time. The answer is returned without checking its Ret, and
        // each caller decides what a refusal means.
        auto r = post_json(op, s.origin + kCgiPath + "webwxinit?r=" + std::to_string(-now_ms())
                                   + "&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                           body, s);
        return parsed(op, [&] { return parse_init_answer(r.body); });
    }

    // Everything after the service accepted the session: the account, its
    // contacts, and the state for next time. Made live only when whole.
    void finish_login(Session s, const InitAnswer& init)
    {
        const char* op = "login";
        // A skey from init replaces the one from the login step; an empty one leaves it unchanged.
        if (!init.skey.empty())
            s.skey = init.skey;
        s.sync_key = init.sync_key;
        s.check_key = init.sync_key;
        // The book is built locally and only published once complete, so no reader ever sees a
        // half-filled book.
        ContactBook book;
        book.set_own(init.user);
        book.merge(init.contacts);

        // A failure of this notice is tolerated, and so is a non-zero Ret that does not end the
        // session. Only a stop or a Ret that ends the session aborts the login.
        try {
            json body = {
                {"BaseRequest", base_request(s)}, {"Code", 3}, {"FromUserName", init.user.UserName},
                {"ToUserName", init.user.UserName}, {"ClientMsgId", now_ms()},
            };
            auto r = post_json(op, s.origin + kCgiPath + "webwxstatusnotify?lang=zh_CN&pass_ticket=" + s.pass_ticket,
                               body, s);
            BaseResponse base = parsed(op, [&] { return parse_plain_answer(r.body); });
            if (ends_session(base.ret))
                throw ChatError(op, base.ret, "the session ended at once");
        } catch (const ChatError& e) {
            // The notice only tells the phone we are here; losing it costs
            // nothing, a session that ended does.
            if (stopped_ || ends_session(e.code()))
                throw;
        }

        // Errors from these fetches reach the caller, and in that case nothing becomes live.
        book.replace_contact_list(fetch_contact_list(op, s));
        book.merge(fetch_groups(op, s, book.group_names()));

        {
            std::lock_guard lock(mutex_);
            // The counter gives each login a new generation, so snapshots held by operations of an
            // earlier login no longer match and their results are dropped.
            s.generation = ++generation_;
            session_ = s;
            book_ = std::move(book);
            live_ = true;
        }
        // Saved after the lock is released. A failure to save leaves the login live and is only
        // reported.
        keep_state(s, init.user.UserName);
    }

    void keep_state(const Session& s, const std::string& own)
    {
        // The cookies are exported at this moment, after the login's last requests.
        KeptLoginState state{s.origin, s.uin, s.sid, s.skey, s.pass_ticket, s.device_id, own, http_.export_cookies()};
        try {
            save_kept_login_state(state_path_, state);
        } catch (const std::exception& e) {
            diagnostic(std::string("the login could not be kept for next time: ") + e.what());
        }
    }

    // --- contacts ----------------------------------------------------------

    std::vector<ContactRecord> fetch_contact_list(const char* op, const Session& s)
    {
        std::vector<ContactRecord> all;
        // Every seq seen so far; one coming back again means the pages loop, and the fetch throws.
        std::set<long long> seqs;
        // The first page is asked for with seq 0. If pages answer 500, 900 and then 0, three
        // requests go out, with seq 0, 500 and 900.
        long long seq = 0;
        for (int page = 0; page < kMaxContactPages; ++page) {
            HttpResponse r = get(op,
                                 s.origin + kCgiPath + "webwxgetcontact?lang=zh_CN&pass_ticket=" + s.pass_ticket
                                     + "&r=" + std::to_string(now_ms()) + "&seq=" + std::to_string(seq)
                                     + "&skey=" + url_encode(s.skey),
                                 s, settings_.request_timeout);
            ContactPage p = parsed(op, [&] { return parse_contact_page(r.body); });
            check(op, p.base, s);
            all.insert(all.end(), p.members.begin(), p.members.end());
            // A page that answers seq 0 is the last one; its members are kept before returning.
            if (p.seq == 0)
                return all;
            if (!seqs.insert(p.seq).second)
                throw ChatError(op, 0, "the contact list pages repeat");
            seq = p.seq;
        }
        throw ChatError(op, 0, "the contact list has too many pages");
    }

    std::vector<ContactRecord> fetch_groups(const char* op, const Session& s, const std::vector<std::string>& groups)
    {
        std::vector<ContactRecord> out;
        // Groups are asked for in batches of at most kBatchLimit. An empty list sends no request
        // and returns nothing.
        for (size_t from = 0; from < groups.size(); from += kBatchLimit) {
            json list = json::array();
            for (size_t i = from; i < std::min(groups.size(), from + kBatchLimit); ++i)
                list.push_back({{"UserName", groups[i]}, {"EncryChatRoomId", ""}});
            json body = {{"BaseRequest", base_request(s)}, {"Count", list.size()}, {"List", list}};
            auto r = post_json(op, s.origin + kCgiPath + "webwxbatchgetcontact?type=ex&r=" + std::to_string(now_ms())
                                       + "&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                               body, s);
            BatchContactAnswer a = parsed(op, [&] { return parse_batch_contact_answer(r.body); });
            check(op, a.base, s);
            out.insert(out.end(), a.contacts.begin(), a.contacts.end());
        }
        return out;
    }

    // --- receiving ---------------------------------------------------------

    // One synccheck and, when it says so, one webwxsync with its messages
    // handed over. True when the session has ended.
    bool receive_once(const Session& s)
    {
        // Long-polls the push origin with the check key, using the long-poll timeout rather than
        // the request timeout.
        HttpResponse r = get("synccheck",
                             s.push + kCgiPath + "synccheck?r=" + std::to_string(now_ms()) + "&skey="
                                 + url_encode(s.skey) + "&sid=" + url_encode(s.sid) + "&uin=" + s.uin
                                 + "&deviceid=" + s.device_id + "&synckey=" + url_encode(s.check_key.joined())
                                 + "&_=" + std::to_string(now_ms()),
                             s, settings_.long_poll_timeout);
        SyncCheckAnswer sc = parsed("synccheck", [&] { return parse_synccheck(r.body); });
        if (ends_session(sc.retcode)) {
            end_session(s.generation, sc.retcode);
            return true;
        }
        // Any other non-zero retcode throws, and dispatch_loop retries after its pause.
        if (sc.retcode != 0)
            throw ChatError("synccheck", sc.retcode, "unexpected retcode");
        // Selector 0 means nothing new, so no webwxsync is made.
        if (sc.selector == 0)
            return false;

        json body = {{"BaseRequest", base_request(s)}, {"SyncKey", s.sync_key.as_json()}, {"rr", ~now_ms()}};
        auto sr = post_json("webwxsync",
                            s.origin + kCgiPath + "webwxsync?sid=" + url_encode(s.sid) + "&skey=" + url_encode(s.skey)
                                + "&lang=zh_CN&pass_ticket=" + s.pass_ticket,
                            body, s);
        SyncAnswer sync = parsed("webwxsync", [&] { return parse_sync_answer(sr.body); });
        if (ends_session(sync.base.ret)) {
            end_session(s.generation, sync.base.ret);
            return true;
        }
        if (sync.base.ret != 0)
            throw ChatError("webwxsync", sync.base.ret,
                            sync.base.message.empty() ? "the service refused the request" : sync.base.message);
        {
            std::lock_guard lock(mutex_);
            // The new keys and contact changes are applied only if the same login is still live.
            // An empty sync key keeps the old one, and an empty check key falls back to the sync
            // key.
            if (session_.generation == s.generation) {
                if (!sync.sync_key.empty())
                    session_.sync_key = sync.sync_key;
                session_.check_key = sync.sync_check_key.empty() ? session_.sync_key : sync.sync_check_key;
                book_.merge(sync.modified_contacts);
                book_.remove(sync.deleted_contacts);
            }
        }
        for (const RawMessage& raw : sync.messages) {
            // A stop ends delivery between messages; the rest of this sync's messages are not
            // handed over.
            if (stopped_)
                break;
            deliver(s, raw);
        }
        return false;
    }

    void deliver(const Session& s, const RawMessage& raw)
    {
        std::optional<MessageKind> kind = kind_of(raw);
        Audience audience = Audience::NOBODY;
        {
            std::lock_guard lock(mutex_);
            // Duplicates are found by MsgId before the kind is checked, so a repeated id is
            // dropped whatever its kind; a message without an id is never treated as a duplicate.
            if (!raw.MsgId.empty() && !seen_.insert(raw.MsgId).second)
                return;
            if (!kind)
                return;
            audience = audience_of(raw, book_.own().UserName,
                                   [&](const std::string& user) { return book_.is_official(user); });
            // An incoming friend request is recorded so that befriend can later accept it with its
            // ticket.
            if (audience != Audience::NOBODY && *kind == MessageKind::FRIENDS)
                book_.add_request(raw.Recommend);
        }
        if (audience == Audience::NOBODY)
            return;

        // Allows at most one member lookup on the service per message, however many unknown
        // members the message names.
        bool fetched_again = false;
        // The callback may send a request, so it runs outside mutex_.
        ChatMessage message = to_chat_message(raw, *kind, audience, [&](const std::string& group, const std::string& member) {
            return member_name(s, group, member, fetched_again);
        });

        std::vector<Registration> handlers;
        {
            std::lock_guard lock(handlers_mutex_);
            // Copied so that handlers run without handlers_mutex_ and can register other handlers
            // without deadlock.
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

    std::string member_name(const Session& s, const std::string& group, const std::string& member, bool& fetched_again)
    {
        {
            std::lock_guard lock(mutex_);
            // A member already known to the book is answered without any request.
            if (auto name = book_.member_name(group, member))
                return *name;
        }
        if (fetched_again)
            return {};
        fetched_again = true;
        try {
            // Fetched outside the lock; the answer is merged only into the same login's book.
            std::vector<ContactRecord> records = fetch_groups("dispatch_loop", s, {group});
            std::lock_guard lock(mutex_);
            if (session_.generation == s.generation) {
                book_.merge(records);
                if (auto name = book_.member_name(group, member))
                    return *name;
            }
        } catch (const ChatError& e) {
            // A failed lookup is reported and an empty name is returned, so the message is still
            // delivered.
            diagnostic(std::string("the group's members could not be fetched: ") + e.what());
        }
        return {};
    }

    void end_session(unsigned long generation, long code)
    {
        {
            std::lock_guard lock(mutex_);
            // Only the first report for the live login counts. A stale generation or a session
            // that already ended changes nothing, so the diagnostic is printed once.
            if (!live_ || session_.generation != generation)
                return;
            live_ = false;
            // Deleting the kept state means the next login that asks to reuse it goes straight to
            // a fresh login. session_ and book_ are left as they are.
            delete_kept_login_state(state_path_);
        }
        diagnostic("the session has ended (code " + std::to_string(code) + ")");
    }

    void wait_for(std::chrono::milliseconds pause)
    {
        std::unique_lock lock(stop_mutex_);
        // The predicate returns at once if the stop has already happened, and keeps spurious
        // wakeups from ending the pause early.
        stop_cv_.wait_for(lock, pause, [&] { return stopped_.load(); });
    }

    // --- requests ----------------------------------------------------------

    Session live_session(const char* op) const
    {
        std::lock_guard lock(mutex_);
        if (!live_)
            throw ChatError(op, 0, "not logged in");
        // A copy, so the caller can use it without holding the lock.
        return session_;
    }

    std::string own_user_name() const
    {
        std::lock_guard lock(mutex_);
        return book_.own().UserName;
    }

    // The 13 digits of the current milliseconds followed by 4 random digits, 17 digits in all.
    static std::string client_msg_id() { return std::to_string(now_ms()) + random_digits(4); }

    static json base_request(const Session& s)
    {
        long long uin = 0;
        try {
            // stoll reads the leading digits, so "123x" gives 123; a uin with no leading digits
            // throws and Uin is sent as 0.
            uin = std::stoll(s.uin);
        } catch (...) {
        }
        return {{"Uin", uin}, {"Sid", s.sid}, {"Skey", s.skey}, {"DeviceID", s.device_id}};
    }

    // A non-zero Ret raises; one that says the session is over also ends it.
    void check(const char* op, const BaseResponse& base, const Session& s)
    {
        // A zero Ret returns without doing anything; any other value always ends in a throw.
        if (base.ret == 0)
            return;
        if (ends_session(base.ret))
            end_session(s.generation, base.ret);
        throw ChatError(op, base.ret, base.message.empty() ? "the service refused the request" : base.message);
    }

    HttpResponse perform(const char* op, HttpRequest request, const Session& s)
    {
        // Every request carries the session origin as its Referer.
        request.headers.push_back("Referer: " + s.origin + "/");
        // Requests without their own abort callback are cut short only by a stop.
        if (!request.abort)
            request.abort = [this] { return stopped_.load(); };
        try {
            return http_.perform(request);
        } catch (const TransportError& e) {
            // Transport failures become ChatError with code 0; an aborted request is reported as
            // stopping rather than with the transport's text.
            throw ChatError(op, 0, e.aborted() ? std::string("the client is stopping") : std::string(e.what()));
        }
    }

    HttpResponse get(const char* op, const std::string& url, const Session& s, std::chrono::milliseconds timeout)
    {
        HttpRequest request;
        request.url = url;
        request.timeout = timeout;
        return perform(op, std::move(request), s);
    }

    HttpResponse post_json(const char* op, const std::string& url, const json& body, const Session& s)
    {
        HttpRequest request;
        request.url = url;
        request.post = true;
        request.body = dump(body);
        request.content_type = "application/json;charset=UTF-8";
        // Every JSON post uses the ordinary request timeout; only the synccheck and login polls
        // use the long-poll timeout.
        request.timeout = settings_.request_timeout;
        return perform(op, std::move(request), s);
    }

    ServiceEndpoints endpoints_;
    LoginPrompt& prompt_;
    const std::string state_path_;
    const WebClientSettings settings_;
    HttpTransport http_;

    std::atomic<ClientNotices*> notices_{nullptr};
    // Never cleared: once stop has been called, every later login throws and every wait returns at
    // once.
    std::atomic<bool> stopped_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;

    // The live login and what we know of the account.
    mutable std::mutex mutex_;
    bool live_ = false;
    Session session_;
    ContactBook book_;
    // Incremented once per login that becomes live, so no live login has generation 0.
    unsigned long generation_ = 0;
    // Message ids already delivered. The set is kept across logins, so a message seen under an
    // earlier login is not delivered again.
    std::unordered_set<std::string> seen_;

    std::mutex login_mutex_;
    std::condition_variable login_cv_;
    // Non-null only while a login runs; callers that find it set wait on login_cv_ for that
    // attempt.
    std::shared_ptr<LoginAttempt> attempt_;

    std::mutex handlers_mutex_;
    std::vector<Registration> handlers_;
    // True while a dispatch_loop call is running, so a second call can be refused.
    std::atomic<bool> loop_running_{false};
};

WebChatClient::WebChatClient(std::string origin, LoginPrompt& prompt, std::string state_path,
                             WebClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(origin), prompt, std::move(state_path), settings))
{
}

WebChatClient::~WebChatClient()
{
    // Stopping does not join anything, so the thread running the loop has to be joined before the
    // client is destroyed.
    impl_->stop();
}

void WebChatClient::login(bool reuse_session) { impl_->login(reuse_session); }

void WebChatClient::register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                                     MessageHandler handler)
{
    impl_->register_handler(kinds, isGroupChat, std::move(handler));
}

void WebChatClient::dispatch_loop() { impl_->dispatch_loop(); }
void WebChatClient::stop() { impl_->stop(); }
std::vector<Contact> WebChatClient::friend_list(bool refresh) { return impl_->friend_list(refresh); }
std::vector<Contact> WebChatClient::group_chat_list() { return impl_->group_chat_list(); }
std::optional<Contact> WebChatClient::find_friend(const std::string& user_name) { return impl_->find_friend(user_name); }
void WebChatClient::send_text(const std::string& text, const std::string& to) { impl_->send_text(text, to); }
void WebChatClient::send_picture_file(const std::string& path, const std::string& to)
{
    impl_->send_picture_file(path, to);
}
void WebChatClient::befriend(const std::string& user_name) { impl_->befriend(user_name); }
void WebChatClient::set_notices(ClientNotices* notices) { impl_->set_notices(notices); }
bool WebChatClient::logged_in() const { return impl_->logged_in(); }

}  // namespace tavrin
