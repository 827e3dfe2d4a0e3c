// Small files of the working directory that only their owner may read (the
// kept login, the record of an unfinished broadcast), replaced whole: a crash
// while writing leaves the old content or the new, never half of each.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tavrin {

// The whole file; nothing when it is missing (then `missing` is set, when
// given), unreadable, a symbolic link, or larger than `max_size`.
std::optional<std::string> read_private_file(const std::string& path, size_t max_size,
                                             bool* missing = nullptr) noexcept;

// Replaces the file with `data`, created owner-only (mode 0600) from the
// first byte on. Raises std::runtime_error naming `what` when it cannot be
// written; the previous file then stays as it was.
void write_private_file(const std::string& path, const std::string& data, const std::string& what);

}  // namespace tavrin
