// The readers of the service's JSON answers: what every answer has (its
// BaseResponse), and one parse_* for each kind of answer. They are built on
// the stream framework (json_stream_reader.h) and the readers of the records
// inside the answers (json_record_readers.h).
#include "chat/web/answers/answer_readers.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "chat/web/answers/json_record_readers.h"
#include "chat/web/answers/json_stream_reader.h"

namespace tavrin::web {
namespace {

using nlohmann::json;
using namespace json_stream;

// Reads the BaseResponse object. Ret is required, in any numeric or text form within 32-bit range;
// ErrMsg is optional, and other fields are not read. read() tells read_answer whether a whole
// BaseResponse object has ended.
class BaseReader : public Reader {
public:
    BaseReader(BaseResponse& out) : out_(out) {}
    bool read() const { return read_; }
    Reader* object() override
    {
        // Resetting the flag for each object means that a second BaseResponse in the same answer
        // must carry its own Ret.
        ret_seen_ = false;
        return this;
    }
    Reader* field(const std::string& key) override
    {
        if (key == "Ret") {
            ret_seen_ = true;
            return &ret_;
        }
        if (key == "ErrMsg")
            return text_.into(&out_.message, "ErrMsg");
        return nullptr;
    }
    void end() override
    {
        // Throwing here means a BaseResponse without Ret is never marked as read.
        if (!ret_seen_)
            throw MalformedAnswer("BaseResponse without Ret");
        read_ = true;
    }

private:
    class RetReader : public Reader {
    public:
        explicit RetReader(long& out) : out_(out) {}
        void scalar(const Scalar& v) override
        {
            if (v.kind != Scalar::INTEGER && v.kind != Scalar::UNSIGNED && v.kind != Scalar::TEXT)
                refuse();
            long long value = signed_number(v, "Ret");
            // Limiting Ret to 32-bit signed values lets it fit a long on any platform. For
            // example, "4294967295" is refused.
            if (value < -2147483648LL || value > 2147483647LL)
                throw MalformedAnswer("Ret out of range");
            out_ = static_cast<long>(value);
        }

    private:
        std::string wrong_shape() const override { return "BaseResponse without Ret"; }
        long& out_;
    };

    std::string wrong_shape() const override { return "answer without BaseResponse"; }
    BaseResponse& out_;
    // out_ is declared before ret_, so the reference is bound before ret_ takes out_.ret from it.
    RetReader ret_{out_.ret};
    TextReader text_;
    bool ret_seen_ = false;
    bool read_ = false;
};

// The answer itself: BaseResponse, which every answer has, and through
// own_field the fields of this kind of answer.
template <typename Answer>
class AnswerReader : public Reader {
public:
    // out is public so that read_answer and the checks each parse_* passes to it can read it and
    // move it.
    Answer out;
    bool base_read() const { return base_.read(); }
    // A scalar at the top level is refused, because an answer must be an object.
    void scalar(const Scalar&) override { refuse(); }
    Reader* object() override { return this; }
    Reader* field(const std::string& key) override
    {
        if (key == "BaseResponse")
            return &base_;
        return own_field(key);
    }

protected:
    virtual Reader* own_field(const std::string&) { return nullptr; }

private:
    std::string wrong_shape() const override { return "answer is not a JSON object"; }
    // base_ is declared after out, so out.base already exists when base_ binds to it.
    BaseReader base_{out.base};
};

// Reads the whole answer. One whose Ret is not 0 needs nothing but its
// BaseResponse; otherwise a field of its own that could not be read makes it
// malformed, and `complete` checks what it must hold.
template <typename Answer, typename Complete>
Answer read_answer(std::string_view body, AnswerReader<Answer>& reader, Complete complete)
{
    Walker walker(reader);
    // A false result from sax_parse is taken to mean the body is not JSON at all.
    if (!json::sax_parse(body.begin(), body.end(), &walker))
        throw MalformedAnswer("answer is not JSON");
    // When there is no BaseResponse, the walker's own failure, if it recorded one, is reported in
    // place of the generic message.
    if (!reader.base_read())
        throw MalformedAnswer(walker.failure().value_or("answer without BaseResponse"));
    // A refused answer is returned fresh with only its BaseResponse. Anything partly read and any
    // failure in its other fields are dropped.
    if (reader.out.base.ret != 0) {
        Answer refused;
        refused.base = reader.out.base;
        return refused;
    }
    // Once Ret is 0, a failure in one of the answer's own fields makes the whole answer malformed.
    // Only list entries are skipped one by one.
    if (walker.failure())
        throw MalformedAnswer(*walker.failure());
    complete();
    // Only answers that declare skipped receive the skipped entries. SendAnswer, UploadAnswer and
    // PlainAnswer do not declare it.
    if constexpr (requires { reader.out.skipped; })
        reader.out.skipped = walker.take_skipped();
    return std::move(reader.out);
}

// The Answer type for answers that hold nothing but BaseResponse.
struct PlainAnswer {
    BaseResponse base;
};

}  // namespace

std::string SyncKey::joined() const
{
    std::string out;
    for (const auto& [key, val] : pairs) {
        if (!out.empty())
            out += '|';
        out += std::to_string(key) + "_" + std::to_string(val);
    }
    return out;
}

// Count is taken from pairs.size(), so an empty key gives Count 0 and an empty List.
nlohmann::json SyncKey::as_json() const
{
    json list = json::array();
    for (const auto& [key, val] : pairs)
        list.push_back({{"Key", key}, {"Val", val}});
    return {{"Count", pairs.size()}, {"List", list}};
}

InitAnswer parse_init_answer(std::string_view body)
{
    struct Init : AnswerReader<InitAnswer> {
        bool user_read = false;
        // User is read in single-record mode, and user_read is set only when the User object ends.
        ContactReader user{out.user, user_read};
        ContactList contacts{"ContactList", out.contacts};
        SyncKeyReader sync_key;
        TextReader skey;
        Reader* own_field(const std::string& key) override
        {
            if (key == "User")
                return &user;
            if (key == "ContactList")
                return contacts.reader();
            if (key == "SyncKey")
                return sync_key.into(&out.sync_key, "SyncKey");
            if (key == "SKey")
                return skey.into(&out.skey, "SKey");
            return nullptr;
        }
    } reader;
    return read_answer(body, reader, [&] {
        if (!reader.user_read)
            throw MalformedAnswer("webwxinit answer without User");
        // A User object that ends without UserName still sets user_read, so this separate check is
        // needed.
        if (reader.out.user.UserName.empty())
            throw MalformedAnswer("webwxinit answer without the own UserName");
        if (reader.out.sync_key.empty())
            throw MalformedAnswer("webwxinit answer without SyncKey");
    });
}

ContactPage parse_contact_page(std::string_view body)
{
    struct Page : AnswerReader<ContactPage> {
        bool listed = false;
        ContactList members{"MemberList", out.members};
        NumberReader seq;
        Reader* own_field(const std::string& key) override
        {
            if (key == "MemberList") {
                // listed is set as soon as the key is seen, so a page with an empty MemberList
                // passes the check below.
                listed = true;
                return members.reader();
            }
            if (key == "Seq")
                return seq.into(&out.seq, "Seq");
            return nullptr;
        }
    } reader;
    return read_answer(body, reader, [&] {
        if (!reader.listed)
            throw MalformedAnswer("webwxgetcontact answer without MemberList");
    });
}

BatchContactAnswer parse_batch_contact_answer(std::string_view body)
{
    struct Batch : AnswerReader<BatchContactAnswer> {
        bool listed = false;
        ContactList contacts{"ContactList", out.contacts};
        Reader* own_field(const std::string& key) override
        {
            if (key != "ContactList")
                return nullptr;
            listed = true;
            return contacts.reader();
        }
    } reader;
    return read_answer(body, reader, [&] {
        if (!reader.listed)
            throw MalformedAnswer("webwxbatchgetcontact answer without ContactList");
    });
}

SyncAnswer parse_sync_answer(std::string_view body)
{
    struct Sync : AnswerReader<SyncAnswer> {
        MessageReader message{out.messages};
        EntryList<MessageReader> messages{"AddMsgList", message};
        ContactList modified{"ModContactList", out.modified_contacts};
        DeletedReader deleted_one{out.deleted_contacts};
        EntryList<DeletedReader> deleted{"DelContactList", deleted_one};
        SyncKeyReader sync_key;
        Reader* own_field(const std::string& key) override
        {
            if (key == "AddMsgList")
                return &messages;
            if (key == "ModContactList")
                return modified.reader();
            if (key == "DelContactList")
                return &deleted;
            if (key == "SyncKey")
                return sync_key.into(&out.sync_key, "SyncKey");
            // SyncKey and SyncCheckKey share one SyncKeyReader, pointed at a new target by into
            // each time. This works because the stream reads fields one after another.
            if (key == "SyncCheckKey")
                return sync_key.into(&out.sync_check_key, "SyncCheckKey");
            return nullptr;
        }
    } reader;
    // There is no completeness check, because every field of a sync answer may be absent.
    return read_answer(body, reader, [] {});
}

SendAnswer parse_send_answer(std::string_view body)
{
    struct Send : AnswerReader<SendAnswer> {
        TextReader msg_id;
        Reader* own_field(const std::string& key) override
        {
            return key == "MsgID" ? msg_id.into(&out.msg_id, "MsgID") : nullptr;
        }
    } reader;
    return read_answer(body, reader, [] {});
}

UploadAnswer parse_upload_answer(std::string_view body)
{
    struct Upload : AnswerReader<UploadAnswer> {
        TextReader media_id;
        Reader* own_field(const std::string& key) override
        {
            return key == "MediaId" ? media_id.into(&out.media_id, "MediaId") : nullptr;
        }
    } reader;
    return read_answer(body, reader, [] {});
}

BaseResponse parse_plain_answer(std::string_view body)
{
    AnswerReader<PlainAnswer> reader;
    // The answer holds nothing but its BaseResponse, so only that is returned.
    return read_answer(body, reader, [] {}).base;
}

}  // namespace tavrin::web
