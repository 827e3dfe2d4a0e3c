// The framework the JSON answers are read with, private to their readers
// (json_record_readers.h, json_answers.cpp).
//
// json::sax_parse hands over the answer one event at a time (a key, a
// number, the start of an object ...); the Walker below keeps the stack of
// open objects and lists and passes each event to the Reader of its place.
// A place no reader asks for is skipped whatever its shape. Readers refuse
// a shape they cannot take by throwing MalformedAnswer; the Walker keeps that
// failure to the nearest place that can do without the value: an entry of a
// list of messages or contacts is left out and reported, a field of the
// answer itself makes the answer malformed once its Ret says it succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/web/answers/answer_readers.h"

namespace tavrin::web::json_stream {

using nlohmann::json;

struct Scalar {
    enum Kind { NUL, BOOLEAN, INTEGER, UNSIGNED, FRACTION, TEXT };
    Kind kind = NUL;
    int64_t integer = 0;            // INTEGER: the parser gives negative numbers only
    uint64_t unsigned_integer = 0;  // UNSIGNED
    double fraction = 0;            // FRACTION, and integers beyond 64 bits
    const std::string* text = nullptr;  // TEXT; FRACTION: the number as written
};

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
    virtual std::string wrong_shape() const = 0;
    [[noreturn]] void refuse() const { throw MalformedAnswer(wrong_shape()); }
};

class Walker {
public:
    explicit Walker(Reader& root) : root_(root) {}

    // The first failure of a field of the answer itself.
    const std::optional<std::string>& failure() const { return failure_; }
    std::vector<SkippedEntry> take_skipped();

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
    bool key(std::string& k);
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Frame {
        Reader* reader;
        bool list;
        bool contains;  // a failure below stops here
        size_t index = 0;                 // lists: the element being read
        Reader* element = nullptr;        // lists: its reader
        std::optional<std::string> failure;
    };

    Reader* next_reader();
    bool on_scalar(const Scalar& v);
    bool open(bool list);
    bool close();
    // A reader refused: the failure goes to the nearest place that keeps
    // failures, and the rest of the value that failed is skipped. `opening`:
    // the refused value is a container that has just started.
    void contain(const std::string& reason, bool opening);
    // A value inside the top container is complete (unless it is still
    // being skipped).
    void value_done();
    SkippedEntry skipped_entry(const Frame& at) const;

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

long long signed_number(const Scalar& v, const char* key);
uint64_t unsigned_number(const Scalar& v, const char* key);

inline bool has_emoji_markup(const std::string& s) { return s.find("<span") != std::string::npos; }

// A text field. Numbers count as their digits: ids come either way, and
// beyond 64 bits too.
class TextReader : public Reader {
public:
    Reader* into(std::string* target, const char* key, bool name = false)
    {
        target_ = target;
        key_ = key;
        name_ = name;
        return this;
    }
    void scalar(const Scalar& v) override;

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

}  // namespace tavrin::web::json_stream
