// The readers of the records inside the JSON answers: sync keys, group
// members, contacts, messages and deleted contacts. Private to the answers'
// readers (json_answers.cpp), like the framework they are built on.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "chat/web/answers/json_stream_reader.h"
#include "chat/web/answers/answer_readers.h"

namespace tavrin::web::json_stream {

// Reads {"List": [{"Key": .., "Val": ..}]} into the target set by into, which must be called
// before the object arrives. Count and any other fields are not read.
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
        // Clearing here makes a sync key that is present replace the previous one, even when its
        // List is empty. Only an absent field leaves the target as it was.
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
            // seen_ holds bit 1 for Key and bit 2 for Val, and is reset for each pair.
            seen_ = 0;
            return this;
        }
        Reader* field(const std::string& key) override
        {
            if (key == "Key" || key == "Val") {
                seen_ |= key == "Key" ? 1 : 2;
                // Key and Val share one UnsignedReader, which is pointed at the matching half of
                // pair_ each time.
                return &number_.into(key == "Key" ? &pair_.first : &pair_.second, key == "Key" ? "Key" : "Val");
            }
            return nullptr;
        }
        void end() override
        {
            // pair_ keeps its previous values between pairs, so a pair that lacks Key or Val is
            // refused rather than stored with a stale half.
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
    // pair_ is declared before list_, so it is built before list_ takes a reference to it.
    PairReader pair_{*this};
    PairList list_{pair_};
};

// A group member: kept as its user name and the name to show.
class MemberReader : public Reader {
public:
    void into(GroupMembers* target) { target_ = target; }
    // Must run before each member. Otherwise a field missing from one member keeps the previous
    // member's value.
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
        // DisplayName is preferred and NickName is the fallback. When both are empty, the member
        // is still added, with an empty name to show.
        const std::string& shown = display_.empty() ? nick_ : display_;
        // add copies the bytes, so the converted string may end as soon as the call returns.
        if (has_emoji_markup(shown))
            target_->add(user_, emoji_markup_to_text(shown));
        else
            target_->add(user_, shown);
    }
    // The same form as the id of a SkippedEntry, and empty while no UserName has been read.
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
    // In list mode each record is appended at its end. In single mode the record is written to one
    // target and the flag is set.
    explicit ContactReader(std::vector<ContactRecord>& list) : list_(&list) {}
    explicit ContactReader(ContactRecord& one, bool& read) : one_(&one), one_read_(&read) {}
    void start() { current_ = ContactRecord(); }
    void scalar(const Scalar&) override { refuse(); }
    Reader* object() override
    {
        // Only single mode resets the record here. In list mode, start must run before each entry
        // instead.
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
            // A second MemberList in the same record starts from empty rather than adding to the
            // first.
            current_.MemberList = GroupMembers();
            member_.into(&current_.MemberList);
            return &members_;
        }
        return nullptr;
    }
    void end() override
    {
        // Sealing before storing sorts every stored member list for lookups by halving. A record
        // with no members returns from seal at once.
        current_.MemberList.seal();
        if (list_) {
            // The moved-from current_ is reset by start or object before it is used again.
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
    // record_ is declared before list_, so list_ receives an already built reader.
    ContactList(const char* name, std::vector<ContactRecord>& out) : record_(out), list_(name, record_) {}
    Reader* reader() { return &list_; }

private:
    ContactReader record_;
    EntryList<ContactReader> list_;
};

class RecommendReader : public Reader {
public:
    // Writes straight into the target. For messages that target is current_.Recommend, which
    // MessageReader::start resets.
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
    // Resetting the whole RawMessage also resets Recommend, so no field carries over from the
    // previous message.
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
    // MsgId is kept as text, so an id with more digits than a number type holds still identifies
    // the entry.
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
    // A bare user name is stored at once. Any other scalar is refused.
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
    // The object form is stored when its object ends, using the user name read from it.
    void end() override { out_.push_back(std::move(user_)); }
    std::string entry_id() const override { return user_.empty() ? std::string() : "UserName " + user_; }

private:
    std::string wrong_shape() const override { return "DelContactList entry of unexpected type"; }
    std::vector<std::string>& out_;
    std::string user_;
    TextReader text_;
};

}  // namespace tavrin::web::json_stream
