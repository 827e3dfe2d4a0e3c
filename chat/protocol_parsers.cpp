/*
 * Reads the service's answers into the structs of protocol_parsers.h. Script-like text answers
 * (jslogin, the login poll, synccheck) are read by finding key-value assignments, and the login
 * answer is XML read with pugixml. Every JSON answer goes through json::sax_parse into a Walker,
 * which keeps a stack of open objects and lists and hands each event to a Reader that writes
 * straight into the answer. Failures are MalformedAnswer, except that a bad entry of a named list
 * is left out and reported as a SkippedEntry. GroupMembers packs a group's names into one shared
 * buffer, which is copied before a change while shared and sorted for lookup by seal().
 */
#include "chat/protocol_parsers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace tavrin::web {
namespace {

using nlohmann::json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skip_spaces(std::string_view s, size_t& i)
{
    while (i < s.size() && is_space(s[i]))
        ++i;
}

// std::from_chars takes no leading '+', so one is stepped over first. Empty text, a bare "+",
// trailing characters or a value beyond long all throw: "+200" gives 200, "20a" throws.
long to_long(std::string_view digits, const char* what)
{
    long value = 0;
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    if (first != last && *first == '+')
        ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last)
        throw MalformedAnswer(std::string("not a number: ") + what);
    return value;
}

// The value assigned to `key` in the service's script-like answers:
// `key = 200;`, `key="text"`, `key:"0"` (with `separator` '=' or ':').
// Only a key that stands alone counts (not the tail of a longer name).
std::optional<std::string_view> assigned_value(std::string_view body, std::string_view key, char separator)
{
    // Each hit that is the tail of a longer name, or that the separator does not follow, resumes
    // the search one byte further on. Example: in {retcode:"0",selector:"2"} the key retcode
    // follows '{' and has ':' after it, so the quoted value gives the text 0.
    size_t from = 0;
    while (true) {
        size_t at = body.find(key, from);
        if (at == std::string_view::npos)
            return std::nullopt;
        from = at + 1;
        if (at > 0) {
            char before = body[at - 1];
            if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '.')
                continue;
        }
        size_t i = at + key.size();
        skip_spaces(body, i);
        if (i >= body.size() || body[i] != separator)
            continue;
        ++i;
        skip_spaces(body, i);
        // A separator at the very end gives an empty value, which to_long refuses.
        if (i >= body.size())
            return std::string_view();
        char quote = body[i];
        if (quote == '"' || quote == '\'') {
            // A quoted value runs to the next quote of the same kind, both quotes excluded; an
            // unclosed quote throws.
            size_t end = body.find(quote, i + 1);
            if (end == std::string_view::npos)
                throw MalformedAnswer("unterminated text for " + std::string(key));
            return body.substr(i + 1, end - i - 1);
        }
        // An unquoted value stops at a blank, ';', ',' or '}': in "window.code = 408;" it is 408.
        size_t end = i;
        while (end < body.size() && !is_space(body[end]) && body[end] != ';' && body[end] != ','
               && body[end] != '}')
            ++end;
        return body.substr(i, end - i);
    }
}

// The key must be present and its value a whole decimal number; either failure throws and names
// the key.
long required_number(std::string_view body, std::string_view key, char separator)
{
    auto value = assigned_value(body, key, separator);
    if (!value)
        throw MalformedAnswer("missing " + std::string(key));
    return to_long(*value, std::string(key).c_str());
}

// The only characters allowed in a jslogin uuid: letters and digits as isalnum sees them, and = _
// - + /.
bool uuid_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '=' || c == '_' || c == '-' || c == '+'
           || c == '/';
}

// --- the JSON answers, read as a stream of events ---------------------------
//
// json::sax_parse hands over the answer one event at a time (a key, a
// number, the start of an object ...); the Walker below keeps the stack of
// open objects and lists and passes each event to the Reader of its place.
// A place no reader asks for is skipped whatever its shape. Readers refuse
// a shape they cannot take by throwing MalformedAnswer; the Walker keeps that
// failure to the nearest place that can do without the value: an entry of a
// list of messages or contacts is left out and reported, a field of the
// answer itself makes the answer malformed once its Ret says it succeeded.

// Records sit at depth 3 (answer, list, record), group members at 5, and
// nothing the service sends goes much deeper.
constexpr size_t kMaxDepth = 32;
// Past this many, entries left out are only counted: a hostile answer of
// a thousand odd entries gives one line of report, not a thousand.
constexpr size_t kMaxSkippedReported = 50;
// An answer that loses more entries than this is not one odd entry among
// good ones but an answer we cannot read (and each one costs an exception).
constexpr size_t kMaxSkipped = 1000;

// The value of one parser event. text points at the parser's string and is only read during the
// call it comes with; readers copy whatever they keep.
struct Scalar {
    enum Kind { NUL, BOOLEAN, INTEGER, UNSIGNED, FRACTION, TEXT };
    Kind kind = NUL;
    int64_t integer = 0;            // INTEGER: the parser gives negative numbers only
    uint64_t unsigned_integer = 0;  // UNSIGNED
    double fraction = 0;            // FRACTION, and integers beyond 64 bits
    const std::string* text = nullptr;  // TEXT; FRACTION: the number as written
};

// Default behaviour: a scalar is accepted only when null, an object or list is refused, and every
// field and element is skipped. Subclasses override only the shapes they take.
class Reader {
public:
    virtual ~Reader() = default;
    // A missing field and a null one are the same to us.
    virtual void scalar(const Scalar& v)
    {
        if (v.kind != Scalar::NUL)
            refuse();
    }
    // An object or a list starts here: the reader of its fields or elements.
    virtual Reader* object() { refuse(); }
    virtual Reader* list() { refuse(); }
    // In an object: the reader of this field's value; none skips it.
    virtual Reader* field(const std::string&) { return nullptr; }
    // In a list: the reader of the next element; none skips it.
    virtual Reader* element() { return nullptr; }
    // The object or list ended.
    virtual void end() {}
    // A list whose entries are read one by one gives its name: an entry that
    // cannot be read is left out and reported.
    virtual const char* entries() const { return nullptr; }
    // What names the entry being read, as far as it was read.
    virtual std::string entry_id() const { return {}; }

protected:
    // The message a refusal carries, naming what this reader expected.
    virtual std::string wrong_shape() const = 0;
    [[noreturn]] void refuse() const { throw MalformedAnswer(wrong_shape()); }
};

// The SAX handler given to json::sax_parse. Value events return true so parsing goes on; binary
// and parse_error return false, which makes sax_parse return false. A MalformedAnswer thrown from
// open(), contain() or value_done() leaves the parse and fails the whole answer.
class Walker {
public:
    explicit Walker(Reader& root) : root_(root) {}

    // The first failure of a field of the answer itself.
    const std::optional<std::string>& failure() const { return failure_; }
    // Adds one entry for those counted but not kept. With 120 left out and 50 recorded, the last
    // entry reads "70 more entries left out".
    std::vector<SkippedEntry> take_skipped()
    {
        if (skipped_count_ > skipped_.size())
            skipped_.push_back({"", "", std::to_string(skipped_count_ - skipped_.size()) + " more entries left out"});
        return std::move(skipped_);
    }

    // The parser's events.
    bool null() { return on_scalar({Scalar::NUL}); }
    bool boolean(bool) { return on_scalar({Scalar::BOOLEAN}); }
    bool number_integer(json::number_integer_t v) { return on_scalar({Scalar::INTEGER, v}); }
    bool number_unsigned(json::number_unsigned_t v) { return on_scalar({Scalar::UNSIGNED, 0, v}); }
    bool number_float(json::number_float_t v, const std::string& as_written)
    {
        return on_scalar({Scalar::FRACTION, 0, 0, v, &as_written});
    }
    bool string(std::string& v) { return on_scalar({Scalar::TEXT, 0, 0, 0, &v}); }
    bool binary(json::binary_t&) { return false; }  // not in JSON text
    bool start_object(size_t) { return open(false); }
    bool start_array(size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // The field's reader waits in pending_ for the value event that follows the key, and keys
    // inside a skipped value are ignored. A field() that throws is contained like a refused
    // scalar.
    bool key(std::string& k)
    {
        if (skipping_ == 0) {
            try {
                pending_ = stack_.back().reader->field(k);
            } catch (const MalformedAnswer& e) {
                contain(e.what(), false);
            }
        }
        return true;
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // One open object or list that has a reader. Skipped containers get no frame and are only
    // counted in skipping_.
    struct Frame {
        Reader* reader;
        bool list;
        bool contains;  // a failure below stops here
        size_t index = 0;                 // lists: the element being read
        Reader* element = nullptr;        // lists: its reader
        std::optional<std::string> failure;
    };

    // Picks the reader of the value that starts now: the root for the first value, the list
    // reader's element() inside a list (kept in Frame::element for entry_id), or the reader the
    // last key chose inside an object. pending_ is cleared on use, so each key's reader serves one
    // value.
    Reader* next_reader()
    {
        if (stack_.empty())
            return &root_;
        Frame& top = stack_.back();
        if (top.list)
            return top.element = top.reader->element();
        return std::exchange(pending_, nullptr);
    }

    // A null reader means the field is skipped and the scalar dropped; value_done() then moves a
    // list on to its next element.
    bool on_scalar(const Scalar& v)
    {
        if (skipping_ > 0)
            return true;
        try {
            if (Reader* r = next_reader())
                r->scalar(v);
        } catch (const MalformedAnswer& e) {
            contain(e.what(), false);
        }
        value_done();
        return true;
    }

    // Containers count whether they are read or skipped, so at most kMaxDepth (32) are open at
    // once; the 33rd throws.
    bool open(bool list)
    {
        // Checked while skipping too: nothing of the answer goes unbounded.
        if (stack_.size() + skipping_ >= kMaxDepth)
            throw MalformedAnswer("answer nested too deep");
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        try {
            Reader* r = next_reader();
            if (!r) {
                // The container just opened is skipped. Nested opens raise skipping_ and closes
                // lower it, until the value's own close brings it back to 0.
                skipping_ = 1;
                return true;
            }
            Reader* inner = list ? r->list() : r->object();
            // The answer's own fields, and each entry of a list of entries,
            // keep their failures to themselves.
            bool contains = list ? inner->entries() != nullptr
                                 : stack_.empty() || (stack_.back().list && stack_.back().reader->entries());
            // Example: in a sync answer the root object, the AddMsgList list and each message
            // object keep failures, but a RecommendInfo object inside a message does not, so its
            // failure climbs to the message. In a contact's MemberList each member keeps its own
            // failures, so a bad member is left out and the contact stays.
            stack_.push_back(Frame{inner, list, contains, 0, nullptr, std::nullopt});
        } catch (const MalformedAnswer& e) {
            contain(e.what(), true);
        }
        return true;
    }

    // While skipping, only the close that ends the skipped value brings skipping_ to 0, and
    // value_done() counts that value once.
    bool close()
    {
        if (skipping_ > 0) {
            --skipping_;
            value_done();
            return true;
        }
        // The frame leaves the stack before end() runs, so a failure from end() or from a lost
        // field goes to the frames below it. At the root the failure is kept in failure_ rather
        // than thrown, so read_answer can still look at Ret.
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        try {
            // An entry or the answer that lost a field is not whole: what
            // holds it hears of it instead of its end.
            if (done.failure)
                throw MalformedAnswer(*done.failure);
            done.reader->end();
        } catch (const MalformedAnswer& e) {
            if (stack_.empty()) {
                failure_ = e.what();
                return true;
            }
            contain(e.what(), false);
        }
        value_done();
        return true;
    }

    // A reader refused: the failure goes to the nearest place that keeps
    // failures, and the rest of the value that failed is skipped. `opening`:
    // the refused value is a container that has just started.
    void contain(const std::string& reason, bool opening)
    {
        // Finds the nearest frame, counting down from the top, whose contains flag is set. If none
        // has it, the reason is thrown and the answer fails.
        size_t keeper = stack_.size();
        while (keeper > 0 && !stack_[keeper - 1].contains)
            --keeper;
        if (keeper == 0)
            throw MalformedAnswer(reason);
        // Everything open above the keeper is dropped and the rest of it skipped. Example: a
        // refused field in RecommendInfo, with the stack answer, AddMsgList, message,
        // RecommendInfo, gives keeper 3 (the message) and skipping_ = 4 - 3 + 0 = 1. The rest of
        // RecommendInfo is then skipped and the message's later fields are still read; at the
        // message's close its failure leaves it out of the list.
        skipping_ = stack_.size() - keeper + (opening ? 1 : 0);
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(keeper), stack_.end());
        pending_ = nullptr;
        // Only the first reason is kept; it is the one reported for the entry.
        if (!stack_.back().failure)
            stack_.back().failure = reason;
    }

    // A value inside the top container is complete (unless it is still
    // being skipped).
    void value_done()
    {
        // Only lists count values. A failed element is recorded and its failure cleared, so the
        // next element starts clean; the 1001st entry left out in one answer throws.
        if (skipping_ > 0 || stack_.empty() || !stack_.back().list)
            return;
        Frame& top = stack_.back();
        if (top.failure) {
            if (++skipped_count_ > kMaxSkipped)
                throw MalformedAnswer("more than " + std::to_string(kMaxSkipped) + " entries left out");
            if (skipped_.size() < kMaxSkippedReported)
                skipped_.push_back(skipped_entry(top));
            top.failure.reset();
        }
        ++top.index;
    }

    // Names the place by every named list on the stack with its index, such as
    // ModContactList[2].MemberList[5]. The entry is named by what its reader had read so far, such
    // as "UserName @abc".
    SkippedEntry skipped_entry(const Frame& at) const
    {
        SkippedEntry out;
        for (const Frame& f : stack_) {
            if (const char* name = f.list ? f.reader->entries() : nullptr) {
                if (!out.where.empty())
                    out.where += '.';
                out.where += name;
                out.where += '[' + std::to_string(f.index) + ']';
            }
        }
        if (at.element)
            out.id = at.element->entry_id();
        out.reason = *at.failure;
        return out;
    }

    Reader& root_;
    std::vector<Frame> stack_;
    Reader* pending_ = nullptr;  // the reader of the value after the last key
    size_t skipping_ = 0;        // containers open inside a value being skipped
    std::optional<std::string> failure_;
    std::vector<SkippedEntry> skipped_;
    size_t skipped_count_ = 0;
};

// --- turning scalars into fields: tolerant of missing fields, strict about
// shapes that would make us misread what is there.

bool integer_as_written(const std::string& text)
{
    // True for an optional '-' followed by at least one digit: "-12" passes; "1e3", "1.0" and "-"
    // do not.
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Null and empty text read as 0, and fractions within ±9e18 are cut toward zero. Text must be a
// whole decimal number: "42" gives 42, "4x" throws as not a number, "99999999999999999999" throws
// as out of range. Booleans are never numbers.
long long signed_number(const Scalar& v, const char* key)
{
    switch (v.kind) {
    case Scalar::NUL: return 0;
    case Scalar::INTEGER: return v.integer;
    case Scalar::UNSIGNED:
        if (v.unsigned_integer > static_cast<uint64_t>(std::numeric_limits<long long>::max()))
            break;
        return static_cast<long long>(v.unsigned_integer);
    // Cut toward zero: 3.9 gives 3, -3.9 gives -3.
    case Scalar::FRACTION:
        if (v.fraction >= -9.0e18 && v.fraction <= 9.0e18)
            return static_cast<long long>(v.fraction);
        break;
    case Scalar::TEXT: {
        const std::string& s = *v.text;
        if (s.empty())
            return 0;
        long long value = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (ec == std::errc() && end == s.data() + s.size())
            return value;
        if (ec == std::errc::result_out_of_range)
            break;
        throw MalformedAnswer(std::string("field is not a number: ") + key);
    }
    case Scalar::BOOLEAN: throw MalformedAnswer(std::string("field is not a number: ") + key);
    }
    throw MalformedAnswer(std::string("number out of range: ") + key);
}

// The unsigned counterpart. A negative integer, or a fraction outside 0 to 2^64, is out of range.
// Negative text such as "-5" is not a number, since from_chars for an unsigned type takes no sign.
uint64_t unsigned_number(const Scalar& v, const char* key)
{
    switch (v.kind) {
    case Scalar::NUL: return 0;
    case Scalar::INTEGER: break;  // negative
    case Scalar::UNSIGNED: return v.unsigned_integer;
    case Scalar::FRACTION:
        if (v.fraction >= 0 && v.fraction < 18446744073709551616.0)
            return static_cast<uint64_t>(v.fraction);
        break;
    case Scalar::TEXT: {
        const std::string& s = *v.text;
        if (s.empty())
            return 0;
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (ec == std::errc() && end == s.data() + s.size())
            return value;
        if (ec == std::errc::result_out_of_range)
            break;
        throw MalformedAnswer(std::string("field is not a number: ") + key);
    }
    case Scalar::BOOLEAN: throw MalformedAnswer(std::string("field is not a number: ") + key);
    }
    throw MalformedAnswer(std::string("number out of range: ") + key);
}

// A quick test before the costlier conversion: only text containing "<span" can hold emoji markup.
bool has_emoji_markup(const std::string& s) { return s.find("<span") != std::string::npos; }

// A text field. Numbers count as their digits: ids come either way, and
// beyond 64 bits too.
class TextReader : public Reader {
public:
    // Points this one reader at a target and returns itself. Its owner reuses it for every text
    // field, since only one value is read at a time.
    Reader* into(std::string* target, const char* key, bool name = false)
    {
        target_ = target;
        key_ = key;
        name_ = name;
        return this;
    }
    void scalar(const Scalar& v) override
    {
        switch (v.kind) {
        case Scalar::NUL: target_->clear(); return;
        case Scalar::INTEGER: *target_ = std::to_string(v.integer); return;
        case Scalar::UNSIGNED: *target_ = std::to_string(v.unsigned_integer); return;
        // A number too large for 64 bits arrives as a fraction. Its written form is kept when it
        // is a whole number, such as a 25-digit id, while "1.5" is refused.
        case Scalar::FRACTION:
            if (!integer_as_written(*v.text))
                refuse();
            *target_ = *v.text;
            return;
        case Scalar::TEXT: break;
        case Scalar::BOOLEAN: refuse();
        }
        // Records keep their strings for the whole session: no spare room.
        if (target_->capacity() >= v.text->size())
            target_->assign(*v.text);
        else
            *target_ = std::string(*v.text);
        // Only fields read as names are converted; shrink_to_fit then gives back the room the
        // markup took.
        if (name_ && has_emoji_markup(*target_)) {
            *target_ = emoji_markup_to_text(*target_);
            target_->shrink_to_fit();
        }
    }

private:
    std::string wrong_shape() const override { return std::string("field is not text: ") + key_; }
    std::string* target_ = nullptr;
    const char* key_ = "";
    bool name_ = false;
};

class NumberReader : public Reader {
public:
    Reader* into(long long* target, const char* key)
    {
        target_ = target;
        key_ = key;
        return this;
    }
    void scalar(const Scalar& v) override { *target_ = signed_number(v, key_); }

private:
    std::string wrong_shape() const override { return std::string("field is not a number: ") + key_; }
    long long* target_ = nullptr;
    const char* key_ = "";
};

// The list of an object's entries, each read on its own by Entry.
template <typename Entry>
class EntryList : public Reader {
public:
    // One Entry object reads every element in turn; start() clears what the previous element left
    // before the reader is handed out.
    EntryList(const char* name, Entry& entry) : name_(name), entry_(entry) {}
    Reader* list() override { return this; }
    Reader* element() override
    {
        entry_.start();
        return &entry_;
    }
    const char* entries() const override { return name_; }

private:
    std::string wrong_shape() const override { return std::string("field is not a list: ") + name_; }
    const char* name_;
    Entry& entry_;
};

// read() becomes true only when a BaseResponse object closes having held Ret; ErrMsg may be
// missing.
class BaseReader : public Reader {
public:
    BaseReader(BaseResponse& out) : out_(out) {}
    bool read() const { return read_; }
    Reader* object() override
    {
        // Each BaseResponse object must carry its own Ret.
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
        // Ret may come as a number or as text. Null, booleans and fractions are refused, a value
        // outside the 32-bit signed range throws, and empty text reads as 0 through signed_number.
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
    // out_ is declared just above, so it is bound before ret_ takes out_.ret.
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
    // A new SyncKey object replaces the old pairs rather than adding to them; of its fields only
    // List is read.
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
                // seen_ gathers bit 1 for Key and bit 2 for Val, and end() keeps the pair only
                // when both were there (3). pair_ therefore always holds this object's own two
                // values when it is pushed.
                seen_ |= key == "Key" ? 1 : 2;
                return &number_.into(key == "Key" ? &pair_.first : &pair_.second, key == "Key" ? "Key" : "Val");
            }
            return nullptr;
        }
        // A pair without Key or Val fails. Neither the pair nor List keeps failures, so the rest
        // of the SyncKey is skipped and the answer fails when its Ret is 0.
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
        // No start() here: PairReader resets itself in object().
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
    // Called by EntryList before each member, so one member's names never carry into the next.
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
    // A member without a UserName is dropped. The shown name is DisplayName when set, else
    // NickName, with emoji markup turned into text.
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
    // List mode appends each record. One-record mode fills one and sets read, so the caller knows
    // the record was there.
    explicit ContactReader(std::vector<ContactRecord>& list) : list_(&list) {}
    explicit ContactReader(ContactRecord& one, bool& read) : one_(&one), one_read_(&read) {}
    void start() { current_ = ContactRecord(); }
    void scalar(const Scalar&) override { refuse(); }
    // In one-record mode no EntryList calls start(), so the record is reset here.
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
        // Each MemberList replaces any earlier one in the record, and the member reader is aimed
        // at it before its first entry.
        if (key == "MemberList") {
            current_.MemberList = GroupMembers();
            member_.into(&current_.MemberList);
            return &members_;
        }
        return nullptr;
    }
    void end() override
    {
        // Sorts the members for binary search in find() and frees spare room before the record is
        // kept.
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
    // record_ is declared before list_, so list_ is given a reader that is already constructed.
    ContactList(const char* name, std::vector<ContactRecord>& out) : record_(out), list_(name, record_) {}
    Reader* reader() { return &list_; }

private:
    ContactReader record_;
    EntryList<ContactReader> list_;
};

class RecommendReader : public Reader {
public:
    // Writes straight into the message's RecommendInfo, which MessageReader's start() has already
    // reset along with the whole message.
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
    // Only a message whose object closed without a failure gets here; the Walker calls no end() on
    // one that lost a field, so it is never appended.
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
    // An entry given as a bare string is taken as the user name; any other scalar is refused and
    // the entry is left out.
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
    // Each kind of answer's own fields; a field not named here is skipped.
    virtual Reader* own_field(const std::string&) { return nullptr; }

private:
    std::string wrong_shape() const override { return "answer is not a JSON object"; }
    // out is declared earlier in the class, so this refers to a member already constructed.
    BaseReader base_{out.base};
};

// Reads the whole answer. One whose Ret is not 0 needs nothing but its
// BaseResponse; otherwise a field of its own that could not be read makes it
// malformed, and `complete` checks what it must hold.
template <typename Answer, typename Complete>
Answer read_answer(std::string_view body, AnswerReader<Answer>& reader, Complete complete)
{
    // First the parse must succeed, then BaseResponse must have been read. With Ret non-zero, only
    // BaseResponse is returned and failures of other fields are ignored. With Ret 0, any field
    // failure throws; complete() then checks what must be present, and the skipped entries are
    // attached.
    Walker walker(reader);
    if (!json::sax_parse(body.begin(), body.end(), &walker))
        throw MalformedAnswer("answer is not JSON");
    // Without a BaseResponse, the reason given is the first failure of the answer's own fields, if
    // there was one.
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
    // Only answers with a skipped member receive the report; the requires-expression picks them at
    // compile time.
    if constexpr (requires { reader.out.skipped; })
        reader.out.skipped = walker.take_skipped();
    return std::move(reader.out);
}

struct PlainAnswer {
    BaseResponse base;
};

// Encodes one code point as UTF-8 in one to four bytes: U+1F600 gives F0 9F 98 80.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Refuses zero, values beyond U+10FFFF and UTF-16 surrogate halves.
bool valid_code_point(unsigned long cp)
{
    return cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Splits an emoji hex run into code points: five digits for the planes
// above the first (they start with 1), four otherwise.
bool hex_run_to_text(std::string_view hex, std::string& out)
{
    if (hex.empty() || hex.size() > 64)
        return false;
    std::string result;
    size_t i = 0;
    while (i < hex.size()) {
        size_t left = hex.size() - i;
        // Example: "1f1e81f1f3" splits into 1F1E8 and 1F1F3, while "263a" is one group of four. A
        // tail shorter than four digits is taken as it is.
        size_t take = (hex[i] == '1' && left >= 5) ? 5 : 4;
        if (left < take)
            take = left;
        unsigned long cp = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + take, cp, 16);
        if (ec != std::errc() || end != hex.data() + i + take || !valid_code_point(cp))
            return false;
        append_utf8(result, static_cast<char32_t>(cp));
        i += take;
    }
    // Output is added only when the whole run converted, so a bad run leaves out untouched.
    out += result;
    return true;
}

}  // namespace

// Both names go into one byte string, the user name first. The Member keeps its offset and the two
// sizes, so all of them must fit in 32 bits. Any add clears sorted.
void GroupMembers::add(std::string_view user_name, std::string_view shown_name)
{
    Packed& p = own_copy();
    if (p.bytes.size() + user_name.size() + shown_name.size() > std::numeric_limits<uint32_t>::max())
        throw std::length_error("group members beyond 4 GiB");
    Member m{static_cast<uint32_t>(p.bytes.size()), static_cast<uint32_t>(user_name.size()),
             static_cast<uint32_t>(shown_name.size())};
    p.bytes.append(user_name);
    p.bytes.append(shown_name);
    p.members.push_back(m);
    p.sorted = false;
}

std::string_view GroupMembers::user_of(const Member& m) const
{
    return std::string_view(packed_->bytes).substr(m.at, m.user_size);
}

// Uses binary search on the user name once seal() has sorted the members, and a linear scan before
// that.
std::optional<std::string_view> GroupMembers::find(std::string_view user_name) const
{
    if (!packed_)
        return std::nullopt;
    const std::vector<Member>& members = packed_->members;
    auto found = members.end();
    if (packed_->sorted) {
        auto it = std::lower_bound(members.begin(), members.end(), user_name,
                                   [&](const Member& m, std::string_view name) { return user_of(m) < name; });
        if (it != members.end() && user_of(*it) == user_name)
            found = it;
    } else {
        found = std::find_if(members.begin(), members.end(), [&](const Member& m) { return user_of(m) == user_name; });
    }
    if (found == members.end())
        return std::nullopt;
    // The shown name sits right after the user name in the bytes.
    return std::string_view(packed_->bytes).substr(found->at + found->user_size, found->shown_size);
}

size_t GroupMembers::size() const
{
    return packed_ ? packed_->members.size() : 0;
}

// Does nothing when the list is empty, or when it is already sorted and shrunk, so sealing an
// already sealed list makes no copy, even when shared.
void GroupMembers::seal()
{
    if (!packed_ || (packed_->sorted && packed_->bytes.capacity() == packed_->bytes.size()))
        return;
    Packed& p = own_copy();
    // Stable: of two members of one name, the first is found, as before.
    std::stable_sort(p.members.begin(), p.members.end(),
                     [&](const Member& a, const Member& b) { return user_of(a) < user_of(b); });
    p.sorted = true;
    p.bytes.shrink_to_fit();
    p.members.shrink_to_fit();
}

// Copy on write: a buffer whose shared_ptr has other owners is copied before it is changed, so
// those owners keep seeing the old members.
GroupMembers::Packed& GroupMembers::own_copy()
{
    if (!packed_)
        packed_ = std::make_shared<Packed>();
    else if (packed_.use_count() > 1)
        packed_ = std::make_shared<Packed>(*packed_);
    return *packed_;
}

// Example: where "AddMsgList[3]", id "MsgId 12" and reason r give "AddMsgList[3] (MsgId 12): r";
// with neither where nor id, only r.
std::string SkippedEntry::describe() const
{
    std::string out = where;
    if (!id.empty())
        out += (out.empty() ? "(" : " (") + id + ")";
    if (!out.empty())
        out += ": ";
    return out + reason;
}

// Joins the pairs as key_val with '|': pairs {1,100} and {2,200} give "1_100|2_200".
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

// Code 200 must come with a uuid of 1 to 128 allowed characters; other codes are returned alone.
JsLoginAnswer parse_jslogin(std::string_view body)
{
    JsLoginAnswer out;
    out.code = required_number(body, "window.QRLogin.code", '=');
    if (out.code == 200) {
        auto uuid = assigned_value(body, "window.QRLogin.uuid", '=');
        if (!uuid || uuid->empty() || uuid->size() > 128)
            throw MalformedAnswer("jslogin answer without uuid");
        for (char c : *uuid)
            if (!uuid_char(c))
                throw MalformedAnswer("jslogin uuid has unexpected characters");
        out.uuid = std::string(*uuid);
    }
    return out;
}

// Only code 200 carries a redirect_uri, and it must not be empty.
LoginPollAnswer parse_login_poll(std::string_view body)
{
    LoginPollAnswer out;
    out.code = required_number(body, "window.code", '=');
    if (out.code == 200) {
        auto uri = assigned_value(body, "window.redirect_uri", '=');
        if (!uri || uri->empty())
            throw MalformedAnswer("confirmed login without redirect_uri");
        // Blanks count too: every byte up to 0x20, and DEL, is refused.
        for (char c : *uri)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
                throw MalformedAnswer("redirect_uri has control characters");
        out.redirect_uri = std::string(*uri);
    }
    return out;
}

LoginTokens parse_login_xml(std::string_view body)
{
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default,
                                                    pugi::encoding_utf8);
    if (!parsed)
        throw MalformedAnswer("login answer is not XML");
    pugi::xml_node root = doc.child("error");
    if (!root)
        throw MalformedAnswer("login answer without <error>");
    // A missing child reads as empty text.
    auto text_of = [&](const char* name) { return std::string(root.child(name).text().as_string()); };
    pugi::xml_node ret = root.child("ret");
    if (!ret)
        throw MalformedAnswer("login answer without <ret>");
    LoginTokens out;
    // The ret text is trimmed of blanks by hand before it is read as a number.
    std::string ret_text = ret.text().as_string();
    while (!ret_text.empty() && is_space(ret_text.back()))
        ret_text.pop_back();
    size_t start = 0;
    while (start < ret_text.size() && is_space(ret_text[start]))
        ++start;
    out.ret = to_long(std::string_view(ret_text).substr(start), "ret");
    out.message = text_of("message");
    // A non-zero ret returns with its message and without tokens.
    if (out.ret != 0)
        return out;
    out.skey = text_of("skey");
    out.wxsid = text_of("wxsid");
    out.wxuin = text_of("wxuin");
    out.pass_ticket = text_of("pass_ticket");
    if (out.skey.empty() || out.wxsid.empty() || out.wxuin.empty() || out.pass_ticket.empty())
        throw MalformedAnswer("login answer without its tokens");
    if (out.wxuin.size() > 19)
        throw MalformedAnswer("wxuin too long");
    for (char c : out.wxuin)
        if (c < '0' || c > '9')
            throw MalformedAnswer("wxuin is not a number");
    // Every token travels in URLs and headers: no control characters.
    for (const std::string* token : {&out.skey, &out.wxsid, &out.pass_ticket})
        for (char c : *token)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
                throw MalformedAnswer("login token has blanks or control characters");
    return out;
}

// The answer must mention window.synccheck, and both retcode and selector must be numbers:
// {retcode:"0",selector:"2"} gives 0 and 2.
SyncCheckAnswer parse_synccheck(std::string_view body)
{
    if (body.find("window.synccheck") == std::string_view::npos)
        throw MalformedAnswer("not a synccheck answer");
    SyncCheckAnswer out;
    out.retcode = required_number(body, "retcode", ':');
    out.selector = required_number(body, "selector", ':');
    return out;
}

InitAnswer parse_init_answer(std::string_view body)
{
    // User is read as one record. It is a field of the answer, not an entry, so a failure in it
    // makes the answer malformed when Ret is 0.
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
    // An answer with Ret 0 must hold User with a UserName, and a SyncKey that is not empty.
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
            // MemberList must be present, though it may be empty.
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
            // One SyncKeyReader serves both keys: into() retargets it, and each pair is written to
            // whichever target it holds when the pair closes.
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

// Replaces the named entities and br forms in the table, then numeric entities; anything else at
// '&' or '<' is copied as it is. Example: "a&lt;b<br/>&#x1F600;" gives a<b, a line break and
// U+1F600.
std::string unescape_content(std::string_view content)
{
    static constexpr std::pair<std::string_view, std::string_view> named[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"},
        {"&apos;", "'"}, {"&nbsp;", " "}, {"<br/>", "\n"}, {"<br />", "\n"}, {"<br>", "\n"},
    };
    std::string out;
    out.reserve(content.size());
    size_t i = 0;
    while (i < content.size()) {
        char c = content[i];
        if (c != '&' && c != '<') {
            out += c;
            ++i;
            continue;
        }
        bool done = false;
        for (const auto& [from, to] : named) {
            if (content.substr(i, from.size()) == from) {
                out += to;
                i += from.size();
                done = true;
                break;
            }
        }
        if (!done && c == '&' && i + 2 < content.size() && content[i + 1] == '#') {
            // Numeric entities: &#NNN; and &#xHH;
            size_t semi = content.find(';', i + 2);
            // Allows at most eight characters between "&#" and ';' ("&#x1F600;" has six), and the
            // code point must be valid.
            if (semi != std::string_view::npos && semi - i <= 10) {
                std::string_view digits = content.substr(i + 2, semi - i - 2);
                int base = 10;
                if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
                    base = 16;
                    digits.remove_prefix(1);
                }
                unsigned long cp = 0;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
                if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()
                    && valid_code_point(cp)) {
                    append_utf8(out, static_cast<char32_t>(cp));
                    i = semi + 1;
                    done = true;
                }
            }
        }
        if (!done) {
            out += c;
            ++i;
        }
    }
    return out;
}

// Splits "@abc:<br/>hi" into the member "@abc" and the text "hi". The sender part needs at least
// one character after '@' and no blank or angle bracket; otherwise the result is false and both
// outputs are left as they were.
bool split_group_content(std::string_view content, std::string& member_name, std::string& text)
{
    if (content.empty() || content[0] != '@')
        return false;
    static constexpr std::string_view separator = ":<br/>";
    size_t at = content.find(separator);
    if (at == std::string_view::npos || at < 2)
        return false;
    std::string_view who = content.substr(0, at);
    for (char c : who)
        if (is_space(c) || c == '<' || c == '>')
            return false;
    member_name = std::string(who);
    text = std::string(content.substr(at + separator.size()));
    return true;
}

// Turns each emoji span, class "emoji emoji" plus hex, into the UTF-8 of that hex: emoji1f604
// becomes U+1F604. Markup that does not close right after the hex, or whose hex does not convert,
// is copied as it stands.
std::string emoji_markup_to_text(std::string_view name)
{
    static constexpr std::string_view open = "<span class=\"emoji emoji";
    static constexpr std::string_view close = "\"></span>";
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        size_t at = name.find(open, i);
        if (at == std::string_view::npos) {
            out.append(name.substr(i));
            break;
        }
        out.append(name.substr(i, at - i));
        size_t hex_start = at + open.size();
        size_t hex_end = hex_start;
        while (hex_end < name.size() && std::isxdigit(static_cast<unsigned char>(name[hex_end])))
            ++hex_end;
        if (name.substr(hex_end, close.size()) == close
            && hex_run_to_text(name.substr(hex_start, hex_end - hex_start), out)) {
            i = hex_end + close.size();
        } else {
            // The opening is copied and the scan resumes right after it, so the hex and what
            // follows stay literal text.
            out.append(open);
            i = hex_start;
        }
    }
    return out;
}

}  // namespace tavrin::web
