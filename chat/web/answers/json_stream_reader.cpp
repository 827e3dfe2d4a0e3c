#include "chat/web/answers/json_stream_reader.h"

#include <charconv>
#include <limits>
#include <utility>

namespace tavrin::web {

std::string SkippedEntry::describe() const
{
    std::string out = where;
    if (!id.empty())
        out += (out.empty() ? "(" : " (") + id + ")";
    if (!out.empty())
        out += ": ";
    return out + reason;
}

namespace json_stream {
namespace {

// Records sit at depth 3 (answer, list, record), group members at 5, and
// nothing the service sends goes much deeper: a value read deeper than this
// costs its entry. A value skipped may go deeper, up to the bound of the
// whole answer (the parser keeps a bit a level): an entry nested past
// reason costs only itself, an answer nested without end is refused.
constexpr size_t kMaxDepth = 32;
constexpr size_t kMaxNesting = 100'000;
// Past this many, entries left out are only counted: a hostile answer of
// a thousand odd entries gives one line of report, not a thousand.
constexpr size_t kMaxSkippedReported = 50;
// An answer that loses more entries than this is not one odd entry among
// good ones but an answer we cannot read (and each one costs an exception).
constexpr size_t kMaxSkipped = 1000;

}  // namespace

std::vector<SkippedEntry> Walker::take_skipped()
{
    if (skipped_count_ > skipped_.size())
        skipped_.push_back({"", "", std::to_string(skipped_count_ - skipped_.size()) + " more entries left out"});
    return std::move(skipped_);
}

bool Walker::key(std::string& k)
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

Reader* Walker::next_reader()
{
    if (stack_.empty())
        return &root_;
    Frame& top = stack_.back();
    if (top.list)
        return top.element = top.reader->element();
    return std::exchange(pending_, nullptr);
}

bool Walker::on_scalar(const Scalar& v)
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

bool Walker::open(bool list)
{
    // Checked while skipping too: nothing of the answer goes unbounded.
    if (stack_.size() + skipping_ >= kMaxNesting)
        throw MalformedAnswer("answer nested too deep");
    if (skipping_ > 0) {
        ++skipping_;
        return true;
    }
    if (stack_.size() >= kMaxDepth) {
        contain("nested too deep", true);
        return true;
    }
    try {
        Reader* r = next_reader();
        if (!r) {
            skipping_ = 1;
            return true;
        }
        Reader* inner = list ? r->list() : r->object();
        // The answer's own fields, and each entry of a list of entries,
        // keep their failures to themselves.
        bool contains = list ? inner->entries() != nullptr
                             : stack_.empty() || (stack_.back().list && stack_.back().reader->entries());
        stack_.push_back(Frame{inner, list, contains, 0, nullptr, std::nullopt});
    } catch (const MalformedAnswer& e) {
        contain(e.what(), true);
    }
    return true;
}

bool Walker::close()
{
    if (skipping_ > 0) {
        --skipping_;
        value_done();
        return true;
    }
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

void Walker::contain(const std::string& reason, bool opening)
{
    size_t keeper = stack_.size();
    while (keeper > 0 && !stack_[keeper - 1].contains)
        --keeper;
    if (keeper == 0)
        throw MalformedAnswer(reason);
    skipping_ = stack_.size() - keeper + (opening ? 1 : 0);
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(keeper), stack_.end());
    pending_ = nullptr;
    if (!stack_.back().failure)
        stack_.back().failure = reason;
}

void Walker::value_done()
{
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

SkippedEntry Walker::skipped_entry(const Frame& at) const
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

namespace {

bool integer_as_written(const std::string& text)
{
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// A number written as text (the service quotes some): empty is 0; nothing
// when it is out of range for T; anything but digits is malformed.
template <class T>
std::optional<T> number_in_text(const std::string& s, const char* key)
{
    if (s.empty())
        return T{0};
    T value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc() && end == s.data() + s.size())
        return value;
    if (ec == std::errc::result_out_of_range)
        return std::nullopt;
    throw MalformedAnswer(std::string("field is not a number: ") + key);
}

}  // namespace

long long signed_number(const Scalar& v, const char* key)
{
    switch (v.kind) {
    case Scalar::NUL: return 0;
    case Scalar::INTEGER: return v.integer;
    case Scalar::UNSIGNED:
        if (v.unsigned_integer > static_cast<uint64_t>(std::numeric_limits<long long>::max()))
            break;
        return static_cast<long long>(v.unsigned_integer);
    case Scalar::FRACTION:
        if (v.fraction >= -9.0e18 && v.fraction <= 9.0e18)
            return static_cast<long long>(v.fraction);
        break;
    case Scalar::TEXT:
        if (auto value = number_in_text<long long>(*v.text, key))
            return *value;
        break;
    case Scalar::BOOLEAN: throw MalformedAnswer(std::string("field is not a number: ") + key);
    }
    throw MalformedAnswer(std::string("number out of range: ") + key);
}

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
    case Scalar::TEXT:
        if (auto value = number_in_text<uint64_t>(*v.text, key))
            return *value;
        break;
    case Scalar::BOOLEAN: throw MalformedAnswer(std::string("field is not a number: ") + key);
    }
    throw MalformedAnswer(std::string("number out of range: ") + key);
}

void TextReader::scalar(const Scalar& v)
{
    switch (v.kind) {
    case Scalar::NUL: target_->clear(); return;
    case Scalar::INTEGER: *target_ = std::to_string(v.integer); return;
    case Scalar::UNSIGNED: *target_ = std::to_string(v.unsigned_integer); return;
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
    if (name_ && has_emoji_markup(*target_)) {
        *target_ = emoji_markup_to_text(*target_);
        target_->shrink_to_fit();
    }
}

}  // namespace json_stream
}  // namespace tavrin::web
