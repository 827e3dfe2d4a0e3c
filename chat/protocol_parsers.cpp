#include "chat/protocol_parsers.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "chat/json_stream_reader.h"

namespace tavrin::web {
namespace {

using nlohmann::json;
using namespace json_stream;

class BaseReader : public Reader {
public:
    BaseReader(BaseResponse& out) : out_(out) {}
    bool read() const { return read_; }
    Reader* object() override
    {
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
    RetReader ret_{out_.ret};
    TextReader text_;
    bool ret_seen_ = false;
    bool read_ = false;
};

class SyncKeyReader : public Reader {
public:
    Reader* into(SyncKey* target, const char* key)
    {
        target_ = target;
        key_ = key;
        return this;
    }
    Reader* object() override
    {
        target_->pairs.clear();
        return this;
    }
    Reader* field(const std::string& key) override { return key == "List" ? &list_ : nullptr; }

private:
    class PairReader : public Reader {
    public:
        explicit PairReader(SyncKeyReader& key) : key_(key) {}
        void scalar(const Scalar&) override { refuse(); }
        Reader* object() override
        {
            seen_ = 0;
            return this;
        }
        Reader* field(const std::string& key) override
        {
            if (key == "Key" || key == "Val") {
                seen_ |= key == "Key" ? 1 : 2;
                return &number_.into(key == "Key" ? &pair_.first : &pair_.second, key == "Key" ? "Key" : "Val");
            }
            return nullptr;
        }
        void end() override
        {
            if (seen_ != 3)
                refuse();
            key_.target_->pairs.push_back(pair_);
        }

    private:
        class UnsignedReader : public Reader {
        public:
            UnsignedReader& into(uint64_t* target, const char* key)
            {
                target_ = target;
                key_ = key;
                return *this;
            }
            void scalar(const Scalar& v) override { *target_ = unsigned_number(v, key_); }

        private:
            std::string wrong_shape() const override { return std::string("field is not a number: ") + key_; }
            uint64_t* target_ = nullptr;
            const char* key_ = "";
        };

        std::string wrong_shape() const override { return "sync key pair without Key or Val"; }
        SyncKeyReader& key_;
        std::pair<uint64_t, uint64_t> pair_;
        UnsignedReader number_;
        int seen_ = 0;
    };
    class PairList : public Reader {
    public:
        explicit PairList(PairReader& pair) : pair_(pair) {}
        Reader* list() override { return this; }
        Reader* element() override { return &pair_; }

    private:
        std::string wrong_shape() const override { return "field is not a list: List"; }
        PairReader& pair_;
    };

    std::string wrong_shape() const override { return std::string("sync key is not an object: ") + key_; }
    SyncKey* target_ = nullptr;
    const char* key_ = "";
    PairReader pair_{*this};
    PairList list_{pair_};
};

// A group member: kept as its user name and the name to show.
class MemberReader : public Reader {
public:
    void into(GroupMembers* target) { target_ = target; }
    void start()
    {
        user_.clear();
        nick_.clear();
        display_.clear();
    }
    void scalar(const Scalar&) override { refuse(); }
    Reader* object() override { return this; }
    Reader* field(const std::string& key) override
    {
        if (key == "UserName")
            return text_.into(&user_, "UserName");
        if (key == "NickName")
            return text_.into(&nick_, "NickName");
        if (key == "DisplayName")
            return text_.into(&display_, "DisplayName");
        return nullptr;
    }
    void end() override
    {
        if (user_.empty())
            return;  // nobody's name: no lookup can find it
        const std::string& shown = display_.empty() ? nick_ : display_;
        if (has_emoji_markup(shown))
            target_->add(user_, emoji_markup_to_text(shown));
        else
            target_->add(user_, shown);
    }
    std::string entry_id() const override { return user_.empty() ? std::string() : "UserName " + user_; }

private:
    std::string wrong_shape() const override { return "contact record is not an object"; }
    GroupMembers* target_ = nullptr;
    std::string user_, nick_, display_;  // reused from member to member
    TextReader text_;
};

// A contact record, into a list or into one record.
class ContactReader : public Reader {
public:
    explicit ContactReader(std::vector<ContactRecord>& list) : list_(&list) {}
    explicit ContactReader(ContactRecord& one, bool& read) : one_(&one), one_read_(&read) {}
    void start() { current_ = ContactRecord(); }
    void scalar(const Scalar&) override { refuse(); }
    Reader* object() override
    {
        if (one_)
            start();
        return this;
    }
    Reader* field(const std::string& key) override
    {
        if (key == "UserName")
            return text_.into(&current_.UserName, "UserName");
        if (key == "NickName")
            return text_.into(&current_.NickName, "NickName", true);
        if (key == "RemarkName")
            return text_.into(&current_.RemarkName, "RemarkName", true);
        if (key == "DisplayName")
            return text_.into(&current_.DisplayName, "DisplayName", true);
        if (key == "ContactFlag")
            return number_.into(&current_.ContactFlag, "ContactFlag");
        if (key == "VerifyFlag")
            return number_.into(&current_.VerifyFlag, "VerifyFlag");
        if (key == "MemberList") {
            current_.MemberList = GroupMembers();
            member_.into(&current_.MemberList);
            return &members_;
        }
        return nullptr;
    }
    void end() override
    {
        current_.MemberList.seal();
        if (list_) {
            list_->push_back(std::move(current_));
        } else {
            *one_ = std::move(current_);
            *one_read_ = true;
        }
    }
    std::string entry_id() const override
    {
        return current_.UserName.empty() ? std::string() : "UserName " + current_.UserName;
    }

private:
    std::string wrong_shape() const override { return "contact record is not an object"; }
    std::vector<ContactRecord>* list_ = nullptr;
    ContactRecord* one_ = nullptr;
    bool* one_read_ = nullptr;
    ContactRecord current_;
    TextReader text_;
    NumberReader number_;
    MemberReader member_;
    EntryList<MemberReader> members_{"MemberList", member_};
};

// A list of contact records, each read on its own.
class ContactList {
public:
    ContactList(const char* name, std::vector<ContactRecord>& out) : record_(out), list_(name, record_) {}
    Reader* reader() { return &list_; }

private:
    ContactReader record_;
    EntryList<ContactReader> list_;
};

class RecommendReader : public Reader {
public:
    Reader* into(RecommendInfo* target)
    {
        target_ = target;
        return this;
    }
    Reader* object() override { return this; }
    Reader* field(const std::string& key) override
    {
        if (key == "UserName")
            return text_.into(&target_->UserName, "UserName");
        if (key == "NickName")
            return text_.into(&target_->NickName, "NickName", true);
        if (key == "Content")
            return text_.into(&target_->Content, "Content");
        if (key == "Ticket")
            return text_.into(&target_->Ticket, "Ticket");
        return nullptr;
    }

private:
    std::string wrong_shape() const override { return "field is not an object: RecommendInfo"; }
    RecommendInfo* target_ = nullptr;
    TextReader text_;
};

class MessageReader : public Reader {
public:
    explicit MessageReader(std::vector<RawMessage>& out) : out_(out) {}
    void start() { current_ = RawMessage(); }
    void scalar(const Scalar&) override { refuse(); }
    Reader* object() override { return this; }
    Reader* field(const std::string& key) override
    {
        if (key == "MsgId")
            return text_.into(&current_.MsgId, "MsgId");
        if (key == "FromUserName")
            return text_.into(&current_.FromUserName, "FromUserName");
        if (key == "ToUserName")
            return text_.into(&current_.ToUserName, "ToUserName");
        if (key == "MsgType")
            return number_.into(&current_.MsgType, "MsgType");
        if (key == "Content")
            return text_.into(&current_.Content, "Content");
        if (key == "FileName")
            return text_.into(&current_.FileName, "FileName");
        if (key == "Url")
            return text_.into(&current_.Url, "Url");
        if (key == "AppMsgType")
            return number_.into(&current_.AppMsgType, "AppMsgType");
        if (key == "CreateTime")
            return number_.into(&current_.CreateTime, "CreateTime");
        if (key == "StatusNotifyCode")
            return number_.into(&current_.StatusNotifyCode, "StatusNotifyCode");
        if (key == "RecommendInfo")
            return recommend_.into(&current_.Recommend);
        return nullptr;
    }
    void end() override { out_.push_back(std::move(current_)); }
    std::string entry_id() const override { return current_.MsgId.empty() ? std::string() : "MsgId " + current_.MsgId; }

private:
    std::string wrong_shape() const override { return "message is not an object"; }
    std::vector<RawMessage>& out_;
    RawMessage current_;
    TextReader text_;
    NumberReader number_;
    RecommendReader recommend_;
};

// A DelContactList entry: {"UserName": ...}, or the user name alone.
class DeletedReader : public Reader {
public:
    explicit DeletedReader(std::vector<std::string>& out) : out_(out) {}
    void start() { user_.clear(); }
    void scalar(const Scalar& v) override
    {
        if (v.kind != Scalar::TEXT)
            refuse();
        out_.push_back(*v.text);
    }
    Reader* object() override { return this; }
    Reader* field(const std::string& key) override
    {
        return key == "UserName" ? text_.into(&user_, "UserName") : nullptr;
    }
    void end() override { out_.push_back(std::move(user_)); }
    std::string entry_id() const override { return user_.empty() ? std::string() : "UserName " + user_; }

private:
    std::string wrong_shape() const override { return "DelContactList entry of unexpected type"; }
    std::vector<std::string>& out_;
    std::string user_;
    TextReader text_;
};

// The answer itself: BaseResponse, which every answer has, and through
// own_field the fields of this kind of answer.
template <typename Answer>
class AnswerReader : public Reader {
public:
    Answer out;
    bool base_read() const { return base_.read(); }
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
    BaseReader base_{out.base};
};

// Reads the whole answer. One whose Ret is not 0 needs nothing but its
// BaseResponse; otherwise a field of its own that could not be read makes it
// malformed, and `complete` checks what it must hold.
template <typename Answer, typename Complete>
Answer read_answer(std::string_view body, AnswerReader<Answer>& reader, Complete complete)
{
    Walker walker(reader);
    if (!json::sax_parse(body.begin(), body.end(), &walker))
        throw MalformedAnswer("answer is not JSON");
    if (!reader.base_read())
        throw MalformedAnswer(walker.failure().value_or("answer without BaseResponse"));
    if (reader.out.base.ret != 0) {
        Answer refused;
        refused.base = reader.out.base;
        return refused;
    }
    if (walker.failure())
        throw MalformedAnswer(*walker.failure());
    complete();
    if constexpr (requires { reader.out.skipped; })
        reader.out.skipped = walker.take_skipped();
    return std::move(reader.out);
}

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
            if (key == "SyncCheckKey")
                return sync_key.into(&out.sync_check_key, "SyncCheckKey");
            return nullptr;
        }
    } reader;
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
    return read_answer(body, reader, [] {}).base;
}

}  // namespace tavrin::web
