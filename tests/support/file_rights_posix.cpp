/*
 * Puts files and folders into the permission states that tests need on POSIX systems, using chmod,
 * chown, stat, symlink, mkfifo and resource limits. give_rights and give_to_another_user describe
 * the state they set so a test can compare it with a message. give_rights returns "" for a private
 * mode and an error text when chmod fails. give_to_another_user returns std::nullopt when the
 * owner cannot be changed. with_files_limited_to and in_read_only_folder change the process or
 * folder only around the callback they run, and set it back once the callback returns.
 */
#include "tests/support/file_rights.h"

#include <csignal>
#include <cstdio>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/unprivileged.h"

namespace tavrin::testing {

std::optional<std::string> give_rights(const std::string& path, Rights rights)
{
    // Owner-only is the starting value, so a Rights value that no case names leaves the file
    // private.
    mode_t mode = 0600;
    switch (rights) {
    case Rights::OwnerOnly: mode = 0600; break;
    case Rights::OwnerMayRun: mode = 0700; break;
    case Rights::ReadableByAll: mode = 0644; break;
    case Rights::ReadableByTheGroup: mode = 0640; break;
    case Rights::WritableByTheGroup: mode = 0620; break;
    }
    if (::chmod(path.c_str(), mode) != 0)
        return "cannot change the mode";
    // Modes 0600 and 0700 let no one else in, so they get the empty description. Every other mode
    // gets a sentence; ReadableByTheGroup, for example, gives "others may read or change it (mode
    // 0640)".
    if (mode == 0600 || mode == 0700)
        return "";
    char words[64];
    std::snprintf(words, sizeof words, "others may read or change it (mode %04o)", static_cast<unsigned>(mode));
    return words;
}

std::optional<std::string> give_to_another_user(const std::string& path)
{
    // Only root may hand a file to another uid, so for any other effective user chown is never
    // attempted and no description comes back.
    if (::geteuid() != 0 || ::chown(path.c_str(), kUnprivilegedId, kUnprivilegedId) != 0)
        return std::nullopt;
    return "it belongs to another user (uid " + std::to_string(kUnprivilegedId) + ")";
}

void create_files_as_usual() { ::umask(022); }

bool is_owner_only(const std::string& path)
{
    struct stat info {};
    // Private means exactly read and write for the owner, with no other bits, and the owner must
    // be this process's effective user. A failed stat counts as not private.
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600 && info.st_uid == ::geteuid();
}

bool make_symbolic_link(const std::string& target, const std::string& link)
{
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool make_pipe(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

std::string file_identity(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "none";
    // Device and inode together name one file across file systems, so two paths give the same text
    // only when they reach the same file.
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::optional<std::string> in_read_only_folder(const std::string& folder, const std::function<std::string()>& body)
{
    return as_plain_user(folder, [&] {
        ::chmod(folder.c_str(), 0555);
        std::string result = body();
        ::chmod(folder.c_str(), 0700);
        return result;
    });
}

bool with_files_limited_to(unsigned long bytes, const std::function<void()>& body)
{
    struct rlimit saved {};
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0)
        return false;
    // A write past the limit would end the process with SIGXFSZ rather than fail.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    // Only the soft limit drops and the hard limit is kept, so the saved soft value can be set
    // back afterwards.
    tiny.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    body();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    return true;
}

std::optional<std::string> as_plain_user_where_possible(const std::string& folder,
                                                        const std::function<std::string()>& body)
{
    // POSIX has no case that keeps this from working, so this is exactly as_plain_user.
    return as_plain_user(folder, body);
}

}  // namespace tavrin::testing
