// Sending, as the service answers it: texts (webwxsendmsg), pictures
// (webwxuploadmedia in 512 KiB chunks, then webwxsendmsgimg with the MediaId)
// and friend operations (webwxverifyuser). Every accepted send is recorded in
// the transcript and echoed into the stream from the account itself. With
// "limits" the three sends share one bucket (or one budget that, once spent,
// blocks them all for a while); a send over it is answered Ret 1205.
#include "sim/json_depth.h"
#include "sim/service_state.h"

#include <algorithm>

namespace tavrin::sim {

namespace {

// The upload chunk size: 524288 bytes.
constexpr int64_t kChunk = 512 * 1024;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Both modes keep their count in send_tokens; the bucket also uses send_refilled, and the budget
// uses blocked_until. Without limits every send passes.
bool State::take_send_token(Clock::time_point now) {
    if (!sc.limits) return true;
    const int64_t burst = sc.limits->burst, refill_ms = sc.limits->refill_ms;
    // Budget mode, e.g. burst 2 and block_ms 5000: sends one and two pass, the third is refused
    // and starts the block, sends within those 5000 ms are refused, and the next send gets a fresh
    // budget of 2 and spends one.
    if (sc.limits->block_ms > 0) {
        // Refusals during the block do not lengthen it.
        if (blocked_until && now < *blocked_until) return false;
        // The block has run out, so it is cleared and the budget refilled before this send is
        // counted.
        if (blocked_until) {
            blocked_until.reset();
            send_tokens = burst;
        }
        if (send_tokens == 0) {
            blocked_until = now + std::chrono::milliseconds(sc.limits->block_ms);
            return false;
        }
        --send_tokens;
        return true;
    }
    if (send_tokens >= burst) {
        // A full bucket gains nothing: its clock starts with the first send taken from it.
        send_refilled = now;
    } else if (int64_t gained = ms_between(send_refilled, now) / refill_ms; gained > 0) {
        // Tokens are credited in whole refill_ms steps. E.g. burst 3 and refill_ms 1000: three
        // sends at 0 ms empty the bucket with send_refilled at 0. At 2500 ms gained is 2, tokens
        // become 2 and send_refilled moves to 2000, so the leftover 500 ms counts toward the next
        // token. A bucket that refills completely resets its clock to now.
        send_tokens = std::min(burst, send_tokens + gained);
        send_refilled = send_tokens == burst ? now : send_refilled + std::chrono::milliseconds(gained * refill_ms);
    }
    // An empty bucket refuses without moving send_refilled, so time spent waiting keeps accruing.
    if (send_tokens == 0) return false;
    --send_tokens;
    return true;
}

void State::install_sending_routes() {
    const std::string bin = kBin;
    // The short names match the last path segment, the form a FaultSpec's endpoint takes.
    route(true, bin + "webwxsendmsg", "webwxsendmsg", &State::on_sendmsg);
    route(true, bin + "webwxuploadmedia", "webwxuploadmedia", &State::on_upload);
    route(true, bin + "webwxsendmsgimg", "webwxsendmsgimg", &State::on_sendmsgimg);
    route(true, bin + "webwxverifyuser", "webwxverifyuser", &State::on_verifyuser);
}

// The message that every accepted send comes back as, from the account itself.
void State::echo(int type, const std::string& to, const std::string& content, const std::string& id) {
    // The echo runs through parse_message so it carries every default field. Content is
    // HTML-escaped with newlines as <br/>, and publish, as for any message, fills in CreateTime.
    json m = parse_message({{"MsgId", id}, {"FromUserName", own}, {"ToUserName", to}, {"MsgType", type},
                            {"Content", html_escape(content, true)}},
                           "echo");
    publish(false, std::move(m));
}

// Checks the Msg of a send; returns the refusal reason, empty when it is sound.
std::string State::check_msg(const json& body, int type) {
    // The checks run in a fixed order, and the first failure is the reason given.
    if (!body.contains("Msg") || !body["Msg"].is_object()) return "Msg missing";
    const json& m = body["Msg"];
    // as_int accepts Type as a number or a decimal string. A missing Type gives no value and fails
    // this test.
    if (as_int(m, "Type") != type) return "Msg.Type is not " + std::to_string(type);
    if (m.value("FromUserName", "") != own) return "Msg.FromUserName is not the account";
    if (!m.contains("ToUserName") || !m["ToUserName"].is_string()) return "Msg.ToUserName missing";
    if (!known_recipient(m["ToUserName"])) return "Msg.ToUserName is no contact of the account";
    // LocalID and ClientMsgId may be strings or integers, since as_text reads both.
    if (!as_text(m, "LocalID") || !as_text(m, "ClientMsgId")) return "Msg.LocalID or Msg.ClientMsgId missing";
    return "";
}

void State::on_sendmsg(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    auto post = session_post(q, r);
    if (!post) return;
    const json& body = post->body;
    std::string why = check_msg(body, 1);
    const json& m = body.value("Msg", json::object());
    // Content is checked only after check_msg passed, so the earlier reason wins.
    if (why.empty() && (!m.contains("Content") || !m["Content"].is_string() || m["Content"] == ""))
        why = "Msg.Content missing or empty";
    if (!why.empty()) return refuse(q, r, kBadRequest, why);
    // The checks come before the token, so a malformed send spends neither rate budget nor a
    // message id.
    if (!take_send_token(Clock::now())) return refuse(q, r, kTooFast, "rate limit");
    std::string id = std::to_string(next_msg_id++);
    record({{"event", "text"}, {"to", m["ToUserName"]}, {"content", m["Content"]}});
    echo(1, m["ToUserName"], m["Content"], id);
    // The send is recorded, echoed and handed to the answerers, all under mu. The response returns
    // the new id with the client's LocalID.
    answer_account_send(m["ToUserName"], m["Content"]);
    answer(r, {{"MsgID", id}, {"LocalID", *as_text(m, "LocalID")}});
}

void State::on_sendmsgimg(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    auto post = session_post(q, r);
    if (!post) return;
    const json& body = post->body;
    std::string why = check_msg(body, 3);
    const json& m = body.value("Msg", json::object());
    // is_object guards the case where Msg is present but not an object, which check_msg has
    // already refused.
    std::string media_id = m.is_object() ? m.value("MediaId", "") : "";
    if (why.empty() && media_id.empty()) why = "Msg.MediaId missing";
    // MediaId must come from a completed upload, one whose last chunk's MD5 matched.
    if (why.empty() && !media.count(media_id)) why = "Msg.MediaId names no finished upload";
    if (!why.empty()) return refuse(q, r, kBadRequest, why);
    if (!take_send_token(Clock::now())) return refuse(q, r, kTooFast, "rate limit");
    std::string id = std::to_string(next_msg_id++);
    const Media& f = media[media_id];
    // The transcript gets the picture's size and MD5 rather than its bytes.
    record({{"event", "picture"}, {"to", m["ToUserName"]}, {"bytes", f.bytes}, {"md5", f.md5}});
    echo(3, m["ToUserName"], "", id);
    answer_account_send(m["ToUserName"], "");
    answer(r, {{"MsgID", id}, {"LocalID", *as_text(m, "LocalID")}});
}

void State::on_upload(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    // Every refusal of an upload carries this body, so the client always sees the four fields.
    json empty = {{"MediaId", ""}, {"StartPos", 0}, {"CDNThumbImgHeight", 0}, {"CDNThumbImgWidth", 0}};
    if (!q.is_multipart_form_data()) return refuse(q, r, kBadRequest, "the body is not multipart/form-data", empty);
    for (const char* field : {"id", "name", "type", "lastModifiedDate", "size", "mediatype", "uploadmediarequest",
                              "webwx_data_ticket", "pass_ticket", "filename"})
        if (!q.has_file(field)) return refuse(q, r, kBadRequest, std::string("field ") + field + " missing", empty);
    auto field = [&](const char* name) { return q.get_file_value(name).content; };
    const std::string request_text = field("uploadmediarequest");
    // Nesting depth is checked on the raw text before parsing.
    if (too_deep_at(request_text))
        return refuse(q, r, kBadRequest, "uploadmediarequest nests deeper than the service reads", empty);
    // This parse does not throw: bad JSON becomes a discarded value, which is tested next.
    json req = json::parse(request_text, nullptr, false);
    if (req.is_discarded() || !req.is_object() || !req.contains("BaseRequest") || !req["BaseRequest"].is_object())
        return refuse(q, r, kBadRequest, "uploadmediarequest is not JSON with a BaseRequest", empty);
    Verdict v = verify_base(q, req["BaseRequest"], field("pass_ticket"), true);
    if (!v.session) return refuse(q, r, v.ret, v.reason, empty);
    // The data ticket field must equal the session's data_ticket as new_session made it.
    if (field("webwx_data_ticket") != v.session->data_ticket)
        return refuse(q, r, kBadSession, "webwx_data_ticket does not match the session", empty);

    // The checks form a chain in which the first failure sets why. TotalLen must be positive and,
    // written as a decimal string, must equal the size field.
    auto total = as_int(req, "TotalLen");
    std::string why;
    if (as_int(req, "UploadType") != 2) why = "UploadType is not 2";
    else if (as_int(req, "MediaType") != 4) why = "MediaType is not 4";
    else if (!as_text(req, "ClientMediaId")) why = "ClientMediaId missing";
    else if (!total || *total <= 0) why = "TotalLen missing";
    else if (!as_int(req, "StartPos") || !as_int(req, "DataLen")) why = "StartPos or DataLen missing";
    else if (req.value("FromUserName", "") != own) why = "FromUserName is not the account";
    else if (!req.contains("ToUserName") || !req["ToUserName"].is_string() || !known_recipient(req["ToUserName"]))
        why = "ToUserName is no contact of the account";
    else if (!req.contains("FileMd5") || !req["FileMd5"].is_string() || req["FileMd5"].get<std::string>().size() != 32)
        why = "FileMd5 missing";
    else if (field("mediatype") != "pic") why = "mediatype is not pic";
    else if (field("size") != std::to_string(*total)) why = "size does not match TotalLen";
    else if (field("name").empty() || field("type").find('/') == std::string::npos) why = "name or type missing";
    if (!why.empty()) return refuse(q, r, kBadRequest, why, empty);

    // Ceiling division, e.g. TotalLen 1,200,000 gives (1,200,000 + 524,287) / 524,288 = 3 chunks.
    const int64_t expected_chunks = (*total + kChunk - 1) / kChunk;
    int64_t chunks = 1, chunk = 0;
    // Without chunks and chunk fields the upload counts as one chunk, so only files of at most 512
    // KiB pass the next check.
    if (q.has_file("chunks") || q.has_file("chunk")) {
        auto c = as_int(json{{"n", field("chunks")}}, "n");
        auto i = as_int(json{{"n", field("chunk")}}, "n");
        if (!c || !i) return refuse(q, r, kBadRequest, "chunks and chunk must both be numbers", empty);
        chunks = *c;
        chunk = *i;
    }
    if (chunks != expected_chunks)
        return refuse(q, r, kBadRequest,
                      "chunks is " + std::to_string(chunks) + ", a file of this size takes " +
                          std::to_string(expected_chunks) + " of 512 KiB",
                      empty);
    const std::string key = *as_text(req, "ClientMediaId");
    const std::string md5 = lower(req["FileMd5"]);
    // Chunk 0 starts, or restarts, the upload under its ClientMediaId and drops any earlier
    // partial data.
    if (chunk == 0) {
        uploads[key] = Upload{*total, md5, chunks, 0, ""};
    }
    auto it = uploads.find(key);
    // A chunk must be the next one expected and must repeat TotalLen and FileMd5. Any mismatch
    // discards the whole upload, so the client must start again from chunk 0.
    if (it == uploads.end() || it->second.next != chunk || it->second.total != *total || it->second.md5 != md5) {
        uploads.erase(key);
        return refuse(q, r, kBadRequest, "chunk " + std::to_string(chunk) + " does not follow the chunks before it",
                      empty);
    }
    Upload& up = it->second;
    const std::string data = field("filename");
    // Every chunk but the last is full. For 1,200,000 bytes, chunk 2 must hold 1,200,000 -
    // 1,048,576 = 151,424 bytes.
    const int64_t want = std::min<int64_t>(kChunk, up.total - chunk * kChunk);
    if (static_cast<int64_t>(data.size()) != want) {
        uploads.erase(it);
        return refuse(q, r, kBadRequest,
                      "chunk " + std::to_string(chunk) + " holds " + std::to_string(data.size()) +
                          " bytes instead of " + std::to_string(want),
                      empty);
    }
    up.data += data;
    up.next++;
    json out = empty;
    // StartPos reports how many bytes have been received so far.
    out["StartPos"] = static_cast<int64_t>(up.data.size());
    // The MD5 is compared only after the last chunk, lowercase against lowercase, and only then is
    // a MediaId issued. The upload entry is removed either way.
    if (up.next == up.chunks) {
        std::string got = md5_hex(up.data);
        int64_t bytes = static_cast<int64_t>(up.data.size());
        uploads.erase(it);
        if (got != md5) return refuse(q, r, kBadRequest, "the file's MD5 does not match FileMd5", empty);
        // The id is drawn from random_bytes, so MediaIds differ even when session tokens are
        // seeded.
        std::string media_id = "@crypt_" + hex(random_bytes(8)) + "_" + hex(random_bytes(24));
        media[media_id] = Media{bytes, got};
        out["MediaId"] = media_id;
    }
    answer(r, out);
}

void State::on_verifyuser(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    // Advancing the stream first puts any friend request due by now into friend_requests before it
    // is looked up.
    tick(Clock::now());
    auto post = session_post(q, r);
    if (!post) return;
    const json& body = post->body;
    Session* session = post->session;
    if (body.value("skey", "") != session->skey)
        return refuse(q, r, kBadSession, "skey does not match the session");
    auto opcode = as_int(body, "Opcode");
    // A missing Opcode compares unequal to both values and is refused.
    if (opcode != 2 && opcode != 3) return refuse(q, r, kBadRequest, "Opcode is neither 2 nor 3");
    const json& list = body.value("VerifyUserList", json());
    if (!list.is_array() || list.empty() || as_int(body, "VerifyUserListSize") != static_cast<int64_t>(list.size()))
        return refuse(q, r, kBadRequest, "VerifyUserList missing or VerifyUserListSize does not match it");
    const json& scenes = body.value("SceneList", json());
    if (!scenes.is_array() || as_int(body, "SceneListCount") != static_cast<int64_t>(scenes.size()))
        return refuse(q, r, kBadRequest, "SceneList missing or SceneListCount does not match it");
    if (!body.contains("VerifyContent")) return refuse(q, r, kBadRequest, "VerifyContent missing");
    // Every entry is validated before any is acted on, so one bad entry refuses the whole request
    // and nothing is recorded.
    for (const auto& e : list) {
        std::string user = e.is_object() ? e.value("Value", "") : "";
        if (user.empty() || !e.contains("VerifyUserTicket") || !e["VerifyUserTicket"].is_string())
            return refuse(q, r, kBadRequest, "a VerifyUserList entry lacks Value or VerifyUserTicket");
        if (*opcode == 3) {
            auto fr = friend_requests.find(user);
            if (fr == friend_requests.end()) return refuse(q, r, kBadRequest, "no pending friend request from Value");
            if (fr->second["Ticket"] != e["VerifyUserTicket"])
                return refuse(q, r, kBadRequest, "VerifyUserTicket is not the pending request's");
        } else if (!known_user(user)) {
            return refuse(q, r, kBadRequest, "Value names no user the account can see");
        }
    }
    // One token is taken per request, however many users it lists.
    if (!take_send_token(Clock::now())) return refuse(q, r, kTooFast, "rate limit");
    for (const auto& e : list) {
        const std::string user = e["Value"];
        record({{"event", "verify"}, {"user", user}, {"opcode", *opcode}, {"ticket", e["VerifyUserTicket"]}});
        if (*opcode == 3) {
            // Opcode 3 accepts: the pending request is consumed, and the requester becomes a
            // contact built from its card. parse_contact supplies the other fields, including
            // ContactFlag 3.
            const json info = friend_requests[user];
            friend_requests.erase(user);
            json rec = {{"UserName", user}};
            for (const char* k : {"NickName", "Province", "City", "Signature", "Alias"}) rec[k] = info[k];
            for (const char* k : {"Sex", "VerifyFlag", "AttrStatus"}) rec[k] = info[k];
            publish(true, parse_contact(rec, "requester"));
        }
    }
    answer(r, json::object());
}

}  // namespace tavrin::sim
