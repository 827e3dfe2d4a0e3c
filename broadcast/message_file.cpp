#include "broadcast/message_file.h"

#include <sstream>
#include <string>

#include "chat/utf8_sequences.h"
#include "broadcast/text_encoding.h"
#include "files/plain_file.h"

namespace tavrin {
namespace {

constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

std::string normalise_line_breaks(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Line (1-based) and column (1-based, in bytes) of `offset` in `bytes`, so
// that the user can find the bad bytes in an editor.
std::string position_of(const std::string& bytes, size_t offset)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    std::ostringstream where;
    where << "line " << line << ", column " << column << " (byte offset " << offset << ")";
    return where.str();
}

bool is_utf8(const std::string& encoding)
{
    return encoding == "UTF-8" || encoding == "utf-8" || encoding == "UTF8" || encoding == "utf8";
}

// Whether the bytes from `i` on begin a UTF-8 sequence that the end cuts
// short: what follows the lead byte so far fits, only bytes are missing.
bool cut_short_at(const std::string& bytes, size_t i)
{
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The lowest second byte that each lead byte allows.
    const char second = lead == 0xE0 ? '\xA0' : lead == 0xF0 ? '\x90' : '\x80';
    std::string padded = bytes.substr(i);
    if (padded.size() >= 4)
        return false;
    if (padded.size() == 1)
        padded += second;
    while (padded.size() < 4)
        padded += '\x80';
    return utf8_sequence_length(padded, 0) > bytes.size() - i;
}

// The UTF-8 bytes as they stand, checked one sequence at a time, the same
// on every platform.
std::string checked_utf8(const std::string& bytes, size_t start)
{
    for (size_t i = start; i < bytes.size();) {
        const size_t length = utf8_sequence_length(bytes, i);
        if (length == 0)
            throw UndecodableBytes(i, cut_short_at(bytes, i));
        i += length;
    }
    return bytes.substr(start);
}

}  // namespace

std::string decode_text(const std::string& bytes, const std::string& encoding, const std::string& path)
{
    // A mark of UTF-8 at the start says what the file is, whatever the
    // locale; the mark itself is no text.
    const bool marked = bytes.compare(0, 3, kByteOrderMark) == 0;
    std::string in_effect = marked ? "UTF-8" : encoding;
    try {
        if (marked)
            return normalise_line_breaks(checked_utf8(bytes, 3));
        if (is_utf8(encoding))
            return normalise_line_breaks(checked_utf8(bytes, 0));
        if (valid_utf8_comes_first()) {
            try {
                return normalise_line_breaks(checked_utf8(bytes, 0));
            } catch (const UndecodableBytes&) {
            }
        }
        return normalise_line_breaks(decode_to_utf8(bytes, encoding));
    } catch (const UndecodableBytes& bad) {
        const std::string what = bad.cut_short() ? "an incomplete character at the end" : "bytes that are not valid";
        throw MessageFileError(path + ": " + what + " in " + in_effect + " at " + position_of(bytes, bad.offset()));
    } catch (const UnknownEncoding&) {
        throw MessageFileError(path + ": the locale's encoding " + encoding + " is not supported");
    }
}

std::string read_message_file(const std::string& path)
{
    using Kind = PlainFileError::Kind;
    std::string bytes;
    try {
        // A pipe in the file's place is refused at once, not waited on: the
        // window reads the file.
        bytes = read_plain_file(path, kMessageFileLimit);
    } catch (const PlainFileError& e) {
        switch (e.kind()) {
        case Kind::CannotOpen: throw MessageFileError(path + ": cannot open: " + e.what());
        case Kind::CannotRead: throw MessageFileError(path + ": cannot read: " + e.what());
        case Kind::NotPlain: throw MessageFileError(path + ": not a regular file");
        case Kind::TooLarge: break;
        }
        throw MessageFileError(path + ": larger than " + std::to_string(kMessageFileLimit / (1024 * 1024)) + " MiB ("
                               + std::to_string(kMessageFileLimit) + " bytes), the most a message file may hold");
    }
    return decode_text(bytes, environment_encoding(), path);
}

}  // namespace tavrin
