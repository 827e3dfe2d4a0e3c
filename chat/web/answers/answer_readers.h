// Readers for every answer of the web-session service.
//
// Pure functions over the bytes the service sent: no network, no state, so
// each one can be fuzzed and unit-tested alone. An answer that does not have
// the expected shape raises MalformedAnswer, except for an entry of a list
// (a message, a contact) that cannot be read: that one is left out and named
// in the answer's `skipped`. A reader never trusts a length, an index or a
// type it has not checked.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/web/answers/group_members.h"
// The text inside the answers, which their readers use too.
#include "chat/web/answers/message_text.h"
// The push login's answer.
#include "chat/web/answers/push_login_answer.h"

namespace tavrin::web {

class MalformedAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- login ---------------------------------------------------------------

// window.QRLogin.code = 200; window.QRLogin.uuid = "...";
struct JsLoginAnswer {
    long code = 0;
    std::string uuid;  // set when code is 200
};
JsLoginAnswer parse_jslogin(std::string_view body);

// window.code=408; / 201 / 400 / 200 with window.redirect_uri="..."
struct LoginPollAnswer {
    long code = 0;
    std::string redirect_uri;  // set when code is 200
};
LoginPollAnswer parse_login_poll(std::string_view body);

// <error><ret>0</ret>...<pass_ticket>...</pass_ticket></error>
struct LoginTokens {
    long ret = 0;
    std::string message;
    std::string skey;
    std::string wxsid;
    std::string wxuin;  // decimal digits
    std::string pass_ticket;
};
LoginTokens parse_login_xml(std::string_view body);

// --- receiving -----------------------------------------------------------

// window.synccheck={retcode:"0",selector:"2"}
struct SyncCheckAnswer {
    long retcode = 0;
    long selector = 0;
};
SyncCheckAnswer parse_synccheck(std::string_view body);

// --- the JSON answers ------------------------------------------------------
//
// Read as a stream (no document is built): an answer of a thousand contacts
// or fifty groups of members is read straight into the records. Fields we
// never read are skipped unseen; those we read must have a shape we can
// take. An answer nested without end is refused; an entry nested deeper
// than any record goes costs only itself.

struct ContactRecord {
    std::string UserName;
    std::string NickName;     // emoji markup already turned into characters
    std::string RemarkName;
    std::string DisplayName;  // a group member's name in that group
    long long ContactFlag = 0;
    long long VerifyFlag = 0;
    GroupMembers MemberList;  // a group's
};

struct SyncKey {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;  // Key, Val

    bool empty() const { return pairs.empty(); }
    // "1_704152857|2_704152996": the form synccheck takes.
    std::string joined() const;
    // {"Count": n, "List": [{"Key":..,"Val":..}]}: the form webwxsync takes.
    nlohmann::json as_json() const;
};

struct RecommendInfo {
    std::string UserName;
    std::string NickName;
    std::string Content;
    std::string Ticket;
};

// One AddMsgList entry, fields as the service sent them (Content still
// escaped, so the group prefix can be found before unescaping).
struct RawMessage {
    std::string MsgId;  // digits as sent, however many
    std::string FromUserName;
    std::string ToUserName;
    long long MsgType = 0;
    std::string Content;
    std::string FileName;
    std::string Url;
    long long AppMsgType = 0;
    long long CreateTime = 0;
    long long StatusNotifyCode = 0;
    RecommendInfo Recommend;
};

// An entry of a list in an answer that could not be read: left out, so
// that one odd message or contact does not cost the whole answer. Says
// where it stood and why, never what it held.
struct SkippedEntry {
    std::string where;   // "AddMsgList[2]", "ContactList[4].MemberList[17]"
    std::string id;      // "MsgId 123", "UserName @a1": when that much was readable
    std::string reason;  // "field is not a number: CreateTime"

    // "AddMsgList[2] (MsgId 123): field is not a number: CreateTime"
    std::string describe() const;
};

struct BaseResponse {
    long ret = 0;
    std::string message;  // ErrMsg
};

struct InitAnswer {
    BaseResponse base;
    ContactRecord user;
    std::vector<ContactRecord> contacts;
    SyncKey sync_key;
    std::string skey;  // empty: keep the one from the login
    std::vector<SkippedEntry> skipped;
};
InitAnswer parse_init_answer(std::string_view body);

struct ContactPage {
    BaseResponse base;
    std::vector<ContactRecord> members;
    long long seq = 0;
    std::vector<SkippedEntry> skipped;
};
ContactPage parse_contact_page(std::string_view body);

struct BatchContactAnswer {
    BaseResponse base;
    std::vector<ContactRecord> contacts;
    std::vector<SkippedEntry> skipped;
};
BatchContactAnswer parse_batch_contact_answer(std::string_view body);

struct SyncAnswer {
    BaseResponse base;
    std::vector<RawMessage> messages;
    std::vector<ContactRecord> modified_contacts;
    std::vector<std::string> deleted_contacts;
    SyncKey sync_key;        // may be empty: keep the previous one
    SyncKey sync_check_key;  // may be empty: use sync_key
    // Entries of AddMsgList, ModContactList and DelContactList left out.
    std::vector<SkippedEntry> skipped;
};
SyncAnswer parse_sync_answer(std::string_view body);

struct SendAnswer {
    BaseResponse base;
    std::string msg_id;
};
SendAnswer parse_send_answer(std::string_view body);

struct UploadAnswer {
    BaseResponse base;
    std::string media_id;  // set on the last chunk's answer
};
UploadAnswer parse_upload_answer(std::string_view body);

// Answers that carry nothing but BaseResponse (statusnotify, verifyuser).
BaseResponse parse_plain_answer(std::string_view body);

}  // namespace tavrin::web
