// Reading a whole plain file of the working folder within a bound: the reply
// picture, the message file.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tavrin {

// Why a plain file could not be read; what() holds the system's words (or
// nothing, for NotPlain and TooLarge), the reader adds whose file it is.
class PlainFileError : public std::runtime_error {
public:
    enum class Kind { CannotOpen, CannotRead, NotPlain, TooLarge };
    PlainFileError(Kind kind, const std::string& system_words) : std::runtime_error(system_words), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The whole file at `path` (UTF-8; a link is followed). Raises PlainFileError
// when it cannot be opened or read, is no regular file (a folder, a pipe:
// opening never blocks) or holds more than `limit` bytes: its size says so,
// or reading finds it so, never reading more than the limit and one byte.
// `modified`, when given, gets when the file last changed (seconds since
// 1970, UTC), as the open file tells it.
std::string read_plain_file(const std::string& path, std::size_t limit, long long* modified = nullptr);

}  // namespace tavrin
