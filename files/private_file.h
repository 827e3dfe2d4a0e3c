// Small files of the working directory that only their owner may read (the
// kept login, the record of an unfinished broadcast). They are replaced
// whole, so that a crash or a power cut while writing leaves the old content
// or the new, never half of each, or grown by appending one synced line at a
// time, so that a crash costs at most the line being written.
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

// What a failed write of the system's errno `error_number` means (on
// Windows the system's error as its nearest errno).
FileProblem file_problem_of(int error_number);

// Raised when a file of ours cannot be written; what() names the file's role
// and the system's reason, of the step that failed.
class PrivateFileError : public std::runtime_error {
public:
    PrivateFileError(FileProblem problem, const std::string& what, bool missing = false)
        : std::runtime_error(what), problem_(problem), missing_(missing)
    {
    }
    FileProblem problem() const { return problem_; }
    // The file to append to was not there at all.
    bool missing() const { return missing_; }

private:
    FileProblem problem_;
    bool missing_;
};

// What marks a temporary copy of ours: `{path}.tavrin-temp-` and six
// letters or digits. No file of the person's own is named so.
inline constexpr const char* kTemporaryCopyMark = ".tavrin-temp-";

// A name for a new temporary copy of `path`, in its folder.
std::string temporary_copy_name(const std::string& path);

// The whole file; nothing when it is missing (then `missing` is set, when
// given), unreadable, not a plain file (a symbolic link, a pipe ...) or
// larger than `max_size`. Nor is a file used that another user owns or that
// others may read or change: someone else may have put it there, or read
// what it holds; one line on standard error says which, and `refused` is
// set, when given.
std::optional<std::string> read_private_file(const std::string& path, size_t max_size,
                                             bool* missing = nullptr, bool* refused = nullptr) noexcept;

// Replaces the file with `data` in one step, through a temporary copy
// created owner-only from the first byte on (mode 0600; on Windows a
// protected access list for the current user alone), synced before it takes
// the file's place, and the place made lasting (the folder synced; on
// Windows the move written through), so that after a power cut the file
// holds the new content, not the old. Raises PrivateFileError naming `what`
// only when the previous file stayed as it was; when just the folder's sync
// fails after the new content is in place, one line on standard error (once
// a run) says so and the write counts as done.
void write_private_file(const std::string& path, const std::string& data, const std::string& what);

// Appends `data` to the existing file at `path` and syncs it. Raises
// PrivateFileError naming `what` when it cannot be written, or when the file
// is missing (missing() set), not a plain file or not ours alone; what was
// appended of `data` is then taken back, so the file holds what it held
// before.
void append_private_file(const std::string& path, const std::string& data, const std::string& what);

// Removes the file; nothing when it is gone already. Raises PrivateFileError
// naming `what` when it stays.
void remove_private_file(const std::string& path, const std::string& what);

// Removes what write_private_file leaves behind when the program is killed
// between writing and renaming: the temporary copies of `path` (marked with
// kTemporaryCopyMark) in its folder that are plain files of this user; a
// file of the person's own beside it, `{path}.backup` say, stays. Only for a
// program that holds its working folder (files/folder_lock.h): another
// copy's file being written looks the same. Returns how many were removed.
size_t remove_leftover_copies(const std::string& path) noexcept;

}  // namespace tavrin
