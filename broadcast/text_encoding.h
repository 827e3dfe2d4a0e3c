// What "the locale's default encoding" of a text file is, and decoding from
// it: the locale's codeset through iconv on Linux, the ANSI code page
// through MultiByteToWideChar on Windows (text_encoding_posix.cpp,
// text_encoding_windows.cpp). The message file's rules stand above it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tavrin {

// Raised when bytes are not valid in the encoding they are decoded from.
class UndecodableBytes : public std::runtime_error {
public:
    UndecodableBytes(std::size_t offset, bool cut_short)
        : std::runtime_error("undecodable bytes"), offset_(offset), cut_short_(cut_short)
    {
    }
    // Where the first bad byte stands.
    std::size_t offset() const { return offset_; }
    // The bytes end in the middle of a character.
    bool cut_short() const { return cut_short_; }

private:
    std::size_t offset_;
    bool cut_short_;
};

// Raised when the system cannot decode from the encoding at all.
class UnknownEncoding : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The encoding that a text file without a mark of its own is in: on Linux
// the codeset of the environment's locale (LC_ALL, LC_CTYPE, LANG), "UTF-8"
// for the C and POSIX locales or an unknown one; on Windows the ANSI code
// page ("CP936" on Chinese Windows).
std::string environment_encoding();

// Whether bytes that are valid UTF-8 are read as UTF-8 before the locale's
// encoding is tried: on Windows, where Notepad writes UTF-8 without a mark
// while the code page stays the ANSI one; not on Linux, where the locale's
// codeset is what the person's editor writes.
bool valid_utf8_comes_first();

// `bytes` from `encoding` (a name environment_encoding() gives, "UTF-8",
// "GB18030" ...) into UTF-8, line breaks as they stand. Raises
// UndecodableBytes at the first bad byte, never dropping or replacing one,
// and UnknownEncoding for an encoding the system does not know.
std::string decode_to_utf8(const std::string& bytes, const std::string& encoding);

}  // namespace tavrin
