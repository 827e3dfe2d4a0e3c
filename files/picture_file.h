// Reading the picture that a reply sends, as a failure of that send and
// nothing worse.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tavrin {

// The largest picture sent: a photo from a phone is a few MiB.
inline constexpr std::size_t kPictureFileLimit = 20 * 1024 * 1024;

// Why the picture cannot be sent; what() names the path and what is wrong.
class PictureFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole content of the picture file at `path`. Every failure raises
// PictureFileError: it cannot be opened or read, it is not a regular file (a
// folder, a FIFO: opening never blocks), it is empty, or it holds more than
// kPictureFileLimit bytes (no more than the limit and one byte are read).
// `modified`, when given, gets when the file last changed (seconds since
// 1970, UTC).
std::string read_picture_file(const std::string& path, long long* modified = nullptr);

}  // namespace tavrin
