// The file calls on Linux: descriptors, mode 0600, owner by uid, fsync of
// the folder after a rename, flock.
#include "files/native_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::native {
namespace {

// The rights of a file that nobody else may read or change.
constexpr mode_t kOthersRights = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
// Flags for every open that must not follow a link: O_NOFOLLOW makes a final symbolic link fail
// with ELOOP, O_NONBLOCK keeps a pipe from stalling the open, and O_NOCTTY keeps a terminal from
// becoming the controlling one.
constexpr int kNoFollow = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

int fd_of(const File& file) { return static_cast<int>(file.handle()); }

// Wraps a descriptor from ::open into out, or gives the errno the failed open left, which must be
// read before any other call can change it.
int opened(int fd, File& out)
{
    if (fd < 0)
        return errno;
    out = File(fd);
    return 0;
}

}  // namespace

int File::close()
{
    if (handle_ == kNone)
        return 0;
    // handle_ is cleared whatever close returns, so the destructor never closes the same
    // descriptor a second time.
    const int rc = ::close(static_cast<int>(handle_));
    handle_ = kNone;
    return rc == 0 ? 0 : errno;
}

int open_to_read(const std::string& path, bool follow_links, File& out)
{
    // Not blocking: a pipe put in the file's place must not hold the
    // program up before it is seen for what it is.
    const int flags = follow_links ? (O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : kNoFollow;
    return opened(::open(path.c_str(), O_RDONLY | flags), out);
}

int open_to_write(const std::string& path, File& out)
{
    return opened(::open(path.c_str(), O_WRONLY | O_APPEND | kNoFollow), out);
}

int create_owner_only(const std::string& path, File& out)
{
    // O_EXCL with O_CREAT makes any existing name, a link included, fail with EEXIST, so the
    // descriptor is always that of a new file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kNoFollow, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return errno;
    // out takes the descriptor before fchmod, so File closes it even when the mode cannot be set.
    out = File(fd);
    // The umask may have taken a right away, never added one.
    return ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
}

int open_lock_file(const std::string& path, File& out)
{
    // Without O_EXCL this opens the lock file already there or creates it at 0600.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kNoFollow, S_IRUSR | S_IWUSR);
    // A folder that may not be written refuses the create; a lock file made before can still be
    // opened to read, since flock needs no right to write.
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
        const int create_error = errno;
        fd = ::open(path.c_str(), O_RDONLY | kNoFollow);
        // With no lock file there either, the create's errno is kept, so problem_of in the lock
        // code reads EROFS or EACCES as ReadOnly rather than a plain ENOENT.
        if (fd < 0 && errno == ENOENT)
            errno = create_error;
    }
    return opened(fd, out);
}

int info_of(const File& file, FileInfo& out, bool with_rights)
{
    struct stat info {};
    if (::fstat(fd_of(file), &info) != 0)
        return errno;
    // Reset only once fstat has succeeded; a failed call leaves out as it was.
    out = FileInfo{};
    out.plain = S_ISREG(info.st_mode);
    out.size = static_cast<unsigned long long>(info.st_size);
    out.modified = static_cast<long long>(info.st_mtime);
    if (!with_rights)
        return 0;
    // Another owner is judged against the effective uid and reported first; the mode is then not
    // looked at.
    if (info.st_uid != ::geteuid()) {
        out.owned_by_another = true;
        out.not_ours_alone = "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    } else if (info.st_mode & kOthersRights) {
        char mode[8];
        // Twelve bits are at most four octal digits, which with the terminator fit the 8-byte
        // buffer.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        out.not_ours_alone = std::string("others may read or change it (mode ") + mode + ")";
    }
    return 0;
}

int read_some(const File& file, char* buffer, std::size_t size, std::size_t& got)
{
    // A read cut short by a signal is tried again, so got is 0 only at the end of the file.
    while (true) {
        const ssize_t n = ::read(fd_of(file), buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        got = static_cast<std::size_t>(n);
        return 0;
    }
}

int append_all(const File& file, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_of(file), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A write that takes no byte would loop forever; it ends as EIO.
        if (n == 0)
            return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int sync(const File& file) { return ::fsync(fd_of(file)) == 0 ? 0 : errno; }

int truncate(const File& file, unsigned long long size)
{
    return ::ftruncate(fd_of(file), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int try_lock(const File& file)
{
    // LOCK_NB makes a held lock fail at once instead of waiting; only a signal's interruption is
    // retried.
    while (::flock(fd_of(file), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
    }
    return 0;
}

bool is_same_file(const File& file, const std::string& path)
{
    struct stat open_one {}, named {};
    // fstat describes the open file and lstat the name without following a link, so a link put at
    // the path never matches; equal device and inode mean the same file.
    return ::fstat(fd_of(file), &open_one) == 0 && ::lstat(path.c_str(), &named) == 0
           && open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

int replace(const std::string& from, const std::string& to)
{
    // rename puts from in the place of to in one step when both are on one file system.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int sync_folder_of(const std::string& path)
{
    // The folder is opened only so that fsync can put the entry a rename changed on the disk.
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // A file system that cannot sync a folder says so with EINVAL; there the
    // rename is as lasting as it gets.
    const int error_number = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return error_number;
}

int remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int names_in_folder(const std::string& folder, std::vector<std::string>& out)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return errno;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    ::closedir(dir);
    return 0;
}

bool remove_if_own_plain_file(const std::string& path)
{
    struct stat info {};
    // lstat judges a link as itself, not its target; only a regular file owned by the effective
    // uid is unlinked.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
           && ::unlink(path.c_str()) == 0;
}

bool folder_of_is_ours(const std::string& path)
{
    struct stat info {};
    // stat follows a link, so a folder reached through one is judged by the folder it leads to.
    return ::stat(folder_of(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

std::string folder_of(const std::string& path)
{
    // "a/b/.tavrin-lock" gives "a/b", "/x" gives "/", and "x" gives ".".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_in_folder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "a/b" gives "b"; a path that ends in "/" gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string error_text(int error_number) { return std::strerror(error_number); }

// The folder's own flock: only the copies that replace a file take it, and
// each for a moment.
ReplaceGuard::ReplaceGuard(const std::string& path)
{
    // The folder itself is flocked, so every copy working in it shares one lock without a file of
    // its own.
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    int rc;
    // A waiting flock, tried again when a signal cuts it short; it lasts as long as another copy
    // holds the guard.
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // The descriptor is kept even when flock failed, so the destructor closes it; held() then says
    // false.
    handle_ = fd;
    held_ = rc == 0;
}

ReplaceGuard::~ReplaceGuard()
{
    // Closing the descriptor is what lets go of the flock.
    if (handle_ != File::kNone)
        ::close(static_cast<int>(handle_));
}

}  // namespace tavrin::native
