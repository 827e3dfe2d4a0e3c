// The platform's part of the file tests' fixtures: giving a file rights that
// let others in, or another owner, reading back whether it is owner-only,
// links and pipes (file_rights_posix.cpp, file_rights_windows.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavrin::testing {

enum class Rights {
    OwnerOnly,           // mode 0600; an access list that lets the owner alone in
    OwnerMayRun,         // mode 0700; the owner alone, with the right to run it
    ReadableByAll,       // mode 0644; Everyone may read it
    ReadableByTheGroup,  // mode 0640; the Users group may read it
    WritableByTheGroup,  // mode 0620; the Users group may change it
};

// Gives the file at `path` those rights (on Windows the file made anew with
// them, from its first byte, as the program makes its own). Returns what
// standard error says when the program refuses it for them ("" when it is
// used as it is), or nothing where the system does not keep such rights
// (Wine keeps a Unix mode, not an access list).
std::optional<std::string> give_rights(const std::string& path, Rights rights);

// Gives the file to another user. Returns what standard error says when the
// program refuses it for that, or nothing when this system does not let a
// test do it (on Linux only root may; Wine keeps no owner that is set).
std::optional<std::string> give_to_another_user(const std::string& path);

// Makes the files that a program creates without choosing their rights
// readable by all, as on a usual desktop (umask 022 on Linux; a new file on
// Windows takes the access list its folder hands down, and nothing is done),
// so that a file the program fails to make owner-only shows it.
void create_files_as_usual();

// Whether only its owner, this user, may read or change the file, and
// nobody else ever could since it was made (mode 0600; an access list that
// lets this user alone in, kept from what the folder hands down). Under Wine,
// which shows a Unix mode as an access list of the owner and SYSTEM, that
// list.
bool is_owner_only(const std::string& path);

// Makes `link` a symbolic link to `target`; false where the system will not.
bool make_symbolic_link(const std::string& target, const std::string& link);

// Makes a pipe at `path`; false where the file system has none (Windows).
bool make_pipe(const std::string& path);

// What tells one file from another that takes its name (device and inode;
// volume and file index).
std::string file_identity(const std::string& path);

// Runs `body` in the folder made read-only for the user running it, and
// gives the folder back its rights after; nothing when this system does
// not let a test do that (as root on Linux, dropping to a plain user).
std::optional<std::string> in_read_only_folder(const std::string& folder, const std::function<std::string()>& body);

// Runs `body` with every file of the process limited to `bytes` bytes, so
// that a write past them fails as on a full disk (a file-size limit on
// Linux, which holds for root too), and lifts the limit after; false,
// without running it, where this system does not let a test do that
// (Windows).
bool with_files_limited_to(unsigned long bytes, const std::function<void()>& body);

// Runs `body` as a user without privileges and returns what it returns
// (tests/support/unprivileged.h on Linux); nothing where a test cannot.
std::optional<std::string> as_plain_user_where_possible(const std::string& folder,
                                                        const std::function<std::string()>& body);

}  // namespace tavrin::testing
