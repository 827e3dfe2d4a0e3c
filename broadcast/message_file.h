// Reading the broadcast text from the message file.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tavrin {

// The file the broadcasts send; its text also opens the log.
inline constexpr const char* kMessageFile = "mobrek.txt";

// The most bytes a message file may hold: far more than any chat text, and
// little enough that showing it and sending it to every friend stays cheap.
inline constexpr std::size_t kMessageFileLimit = 1024 * 1024;

// Raised when the message file can't be opened, read or decoded, is not a
// regular file or holds more than kMessageFileLimit bytes; the text names
// the file and, for bad bytes, where they stand, for a file too large the
// limit.
class MessageFileError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The whole file (never more than the limit and one byte are read) decoded
// as decode_text() does from the locale's default encoding
// (broadcast/text_encoding.h: the locale's codeset on Linux, UTF-8 under
// the C and POSIX locales; the ANSI code page on Windows).
std::string read_message_file(const std::string& path = kMessageFile);

// The decoding step on its own: `bytes` into UTF-8, with CR LF and lone CR
// turned into LF. Bytes that begin with the UTF-8 byte order mark are UTF-8
// (the mark dropped); on Windows bytes that are valid UTF-8 are read as
// UTF-8 too; others are decoded from `encoding`. Bytes that are not valid in
// the encoding they are read in are an error, never dropped or replaced.
// `path` only names the source in errors.
std::string decode_text(const std::string& bytes, const std::string& encoding, const std::string& path);

}  // namespace tavrin
