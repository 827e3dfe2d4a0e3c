// Sending: texts, picture uploads and sends, and friend operations.
#include "chat/web/sending.h"

#include "files/digest.h"
#include "files/picture_file.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

namespace tavrin::web {

using json = nlohmann::json;

namespace {

// An upload is cut into pieces of this size; each piece is its own request.
constexpr size_t kUploadChunk = WebChatClient::kUploadChunk;

// The digest library's failure becomes a ChatError of the picture send, its only user here.
std::string md5_hex(const std::string& data)
{
    try {
        return digest_hex(DigestKind::Md5, data);
    } catch (const std::runtime_error&) {
        throw ChatError("send_picture_file", 0, "cannot compute the picture's checksum");
    }
}

// Takes the text after the last dot and lowercases it, so "a.JPG" gives image/jpeg; no dot, or any
// other extension, gives application/octet-stream.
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

// Only '/' separates; a path without one is returned whole.
std::string base_name(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The form a browser gives a file's time, for the moment `when` (seconds
// since 1970, UTC).
std::string last_modified_text(long long when)
{
    using namespace std::chrono;
    const sys_seconds at{seconds{when}};
    // Flooring to days, not truncating, keeps the time of day between 0 and 24 hours even for a
    // moment before 1970.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    std::tm tm {};
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    tm.tm_hour = static_cast<int>(time.hours().count());
    tm.tm_min = static_cast<int>(time.minutes().count());
    tm.tm_sec = static_cast<int>(time.seconds().count());
    char buffer[96];
    // For when = 0 this gives "Thu Jan 01 1970 00:00:00 GMT+0000 (Coordinated Universal Time)",
    // well inside the buffer.
    std::strftime(buffer, sizeof buffer, "%a %b %d %Y %H:%M:%S GMT+0000 (Coordinated Universal Time)", &tm);
    return buffer;
}

}  // namespace

void WebSending::send_text(const std::string& text, const std::string& to)
{
    const char* op = "send_text";
    // The session is copied once, so every request of this send uses the same tickets and
    // generation.
    Session s = core_.live_session(op);
    // The same id serves as LocalID and ClientMsgId.
    std::string id = SessionCore::client_msg_id();
    json body = {
        {"BaseRequest", SessionCore::base_request(s)},
        {"Msg", {{"Type", 1}, {"Content", text}, {"FromUserName", core_.own_user_name()}, {"ToUserName", to},
                 {"LocalID", id}, {"ClientMsgId", id}}},
        {"Scene", 0},
    };
    // The call is made before any waiting, so its patience and its place in line count from here;
    // made on the handling thread it is a reply and goes first.
    SendPace::Call call = core_.pace.call(core_.on_handling_thread());
    // The body is built outside the attempt, so a try repeated after a 1205 refusal sends the same
    // ClientMsgId.
    core_.paced_request(call, op, true, [&] {
        auto r = core_.post_json(op, s.origin + kCgiPath + "webwxsendmsg?lang=zh_CN&pass_ticket=" + s.pass_ticket,
                                 body, s);
        SendAnswer answer = parsed(op, [&] { return parse_send_answer(r.body); });
        core_.check(op, answer.base, s);
    });
}

void WebSending::send_picture_file(const std::string& path, const std::string& to)
{
    const char* op = "send_picture_file";
    Session s = core_.live_session(op);
    std::string data;
    long long modified_at = 0;
    try {
        // Fills modified_at too, for the lastModifiedDate field.
        data = read_picture_file(path, &modified_at);
    } catch (const PictureFileError& e) {
        throw ChatError(op, 0, e.what());
    }

    const std::string own = core_.own_user_name();
    const std::string name = base_name(path);
    const std::string type = mime_type_of(path);
    const std::string modified = last_modified_text(modified_at);
    const size_t total = data.size();
    // Rounds up: with a piece of 100 bytes, 250 bytes give 3 pieces. An empty file gives 0, so
    // nothing is uploaded and the missing MediaId below raises.
    const size_t chunks = (total + kUploadChunk - 1) / kUploadChunk;
    // Describes the whole file and is sent unchanged with every piece; StartPos and DataLen do not
    // follow the piece.
    json upload_request = {
        {"UploadType", 2}, {"BaseRequest", SessionCore::base_request(s)}, {"ClientMediaId", now_ms()},
        {"TotalLen", total}, {"StartPos", 0}, {"DataLen", total}, {"MediaType", 4},
        {"FromUserName", own}, {"ToUserName", to}, {"FileMd5", md5_hex(data)},
    };

    // One call covers the pieces and the final send, so they keep one place in line and one
    // patience.
    SendPace::Call call = core_.pace.call(core_.on_handling_thread());
    std::string media_id;
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
        HttpRequest request;
        request.url = s.file + kCgiPath + "webwxuploadmedia?f=json";
        request.post = true;
        request.timeout = core_.settings.request_timeout;
        request.form = {
            {"id", "WU_FILE_0", "", ""},
            {"name", name, "", ""},
            {"type", type, "", ""},
            {"lastModifiedDate", modified, "", ""},
            {"size", std::to_string(total), "", ""},
        };
        // The chunk fields go only with a file of more than one piece.
        if (chunks > 1) {
            request.form.push_back({"chunks", std::to_string(chunks), "", ""});
            request.form.push_back({"chunk", std::to_string(chunk), "", ""});
        }
        request.form.push_back({"mediatype", "pic", "", ""});
        request.form.push_back({"uploadmediarequest", dump(upload_request), "", ""});
        // The ticket's index is kept so that each attempt can fill it in just before it runs.
        const size_t ticket_field = request.form.size();
        request.form.push_back({"webwx_data_ticket", "", "", ""});
        request.form.push_back({"pass_ticket", s.pass_ticket, "", ""});
        request.form.push_back({"filename", data.substr(chunk * kUploadChunk, kUploadChunk), name, type});
        // Not counted: the pieces wait their turn but tell the pace nothing of the limit.
        core_.paced_request(call, op, false, [&] {
            // The ticket as the cookie holds it now: an answer may have renewed it.
            request.form[ticket_field].value = core_.http.cookie_value("webwx_data_ticket").value_or("");
            HttpResponse r = core_.perform(op, request, s);
            UploadAnswer answer = parsed(op, [&] { return parse_upload_answer(r.body); });
            core_.check(op, answer.base, s);
            // Only the last piece's answer carries the MediaId used by the send.
            if (chunk + 1 == chunks)
                media_id = answer.media_id;
        });
    }
    if (media_id.empty())
        throw ChatError(op, 0, "the upload gave no MediaId");

    std::string id = SessionCore::client_msg_id();
    json body = {
        {"BaseRequest", SessionCore::base_request(s)},
        {"Msg", {{"Type", 3}, {"MediaId", media_id}, {"Content", ""}, {"FromUserName", own},
                 {"ToUserName", to}, {"LocalID", id}, {"ClientMsgId", id}}},
        {"Scene", 0},
    };
    // The send itself counts against the limit, under the same call as its upload.
    core_.paced_request(call, op, true, [&] {
        auto r = core_.post_json(
            op, s.origin + kCgiPath + "webwxsendmsgimg?fun=async&f=json&lang=zh_CN&pass_ticket=" + s.pass_ticket, body, s);
        SendAnswer answer = parsed(op, [&] { return parse_send_answer(r.body); });
        core_.check(op, answer.base, s);
    });
}

void WebSending::befriend(const std::string& user_name)
{
    const char* op = "befriend";
    Session s = core_.live_session(op);
    std::optional<std::string> ticket;
    {
        // The book is read and changed only under core_.mutex.
        std::lock_guard lock(core_.mutex);
        ticket = core_.book.pending_ticket(user_name);
    }
    // A pending request is accepted with its ticket; otherwise we ask.
    const int opcode = ticket ? 3 : 2;
    // Opcode 3 with the pending ticket accepts a request; 2 with an empty ticket asks.
    json body = {
        {"BaseRequest", SessionCore::base_request(s)},
        {"Opcode", opcode},
        {"VerifyUserListSize", 1},
        {"VerifyUserList", json::array({{{"Value", user_name}, {"VerifyUserTicket", ticket.value_or("")}}})},
        {"VerifyContent", ""},
        {"SceneListCount", 1},
        {"SceneList", json::array({33})},
        {"skey", s.skey},
    };
    const std::string url = s.origin + kCgiPath + "webwxverifyuser?r=" + std::to_string(now_ms())
                            + "&lang=zh_CN&pass_ticket=" + s.pass_ticket;
    SendPace::Call call = core_.pace.call(core_.on_handling_thread());
    core_.paced_request(call, op, true, [&] {
        auto r = core_.post_json(op, url, body, s);
        BaseResponse base = parsed(op, [&] { return parse_plain_answer(r.body); });
        core_.check(op, base, s);
    });
    // Only after the service accepted, and only while the login that made the request is still the
    // current one, so a newer session's book is left alone.
    if (opcode == 3) {
        std::lock_guard lock(core_.mutex);
        if (core_.session.generation == s.generation)
            core_.book.accept_request(user_name);
    }
}

}  // namespace tavrin::web
