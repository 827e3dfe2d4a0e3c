// Small files of the working directory that only their owner may read (the
// kept login, the record of an unfinished broadcast), replaced whole: a crash
// while writing leaves the old content or the new, never half of each.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrin {

// Why a file of ours could not be written, in terms the person at the
// window can act on.
enum class FileProblem {
    ReadOnly,  // the folder or the file may not be written (read-only, or no right to)
    Full,      // no room left on the disk, or the user's quota is used up
    NotOurs,   // the file belongs to another user
    Other,
};

// What a failed write of the system's errno `error_number` means.
FileProblem file_problem_of(int error_number);

// Raised when a file of ours cannot be written; what() names the file's role
// and the system's reason.
class PrivateFileError : public std::runtime_error {
public:
    PrivateFileError(FileProblem problem, const std::string& what) : std::runtime_error(what), problem_(problem) {}
    FileProblem problem() const { return problem_; }

private:
    FileProblem problem_;
};

// The whole file; nothing when it is missing (then `missing` is set, when
// given), unreadable, a symbolic link, or larger than `max_size`.
std::optional<std::string> read_private_file(const std::string& path, size_t max_size,
                                             bool* missing = nullptr) noexcept;

// Replaces the file with `data`, created owner-only (mode 0600) from the
// first byte on. Raises PrivateFileError naming `what` when it cannot be
// written; the previous file then stays as it was.
void write_private_file(const std::string& path, const std::string& data, const std::string& what);

}  // namespace tavrin
