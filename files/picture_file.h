// Reading the picture that a reply sends, as a failure of that send and
// nothing worse.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin {

// The largest picture sent: a photo from a phone is a few MiB.
inline constexpr std::size_t kPictureFileLimit = 20 * 1024 * 1024;

// The whole content of the picture file at `path`. Every failure raises
// ChatError("send_picture_file", 0, detail), detail naming the path and what
// is wrong: it cannot be opened or read, it is not a regular file (a folder,
// a FIFO: opening never blocks), it is empty, or it holds more than
// kPictureFileLimit bytes (no more than the limit and one byte are read).
std::string read_picture_file(const std::string& path);

}  // namespace tavrin
