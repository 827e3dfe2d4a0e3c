#include "files/private_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {
namespace {

// The rights of a file that nobody else may read or change.
constexpr mode_t kOthersRights = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

bool read_whole(int fd, std::string& out, size_t max_size)
{
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > max_size)
            return false;
    }
}

bool write_whole(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_in_folder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rename is only lasting once the folder's own entry is on the disk.
// A file system that cannot sync a folder says so with EINVAL; there the
// rename is as lasting as it gets.
bool sync_folder(const std::string& path, int& error_number)
{
    int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_number = errno;
        return false;
    }
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    error_number = errno;
    ::close(fd);
    return ok;
}

// Why a file of ours at `path` must not be used, or nothing when it may.
std::optional<std::string> not_ours_alone(const struct stat& info)
{
    if (info.st_uid != ::geteuid())
        return "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    if (info.st_mode & kOthersRights) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("others may read or change it (mode ") + mode + ")";
    }
    return std::nullopt;
}

bool mkstemp_suffix(const std::string& suffix)
{
    if (suffix.size() != 6)
        return false;
    for (char c : suffix)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

}  // namespace

FileProblem file_problem_of(int error_number)
{
    switch (error_number) {
    case EROFS:
    case EACCES: return FileProblem::ReadOnly;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FileProblem::Full;
    // Renaming over a file of another user in a shared (sticky) folder.
    case EPERM: return FileProblem::NotOurs;
    default: return FileProblem::Other;
    }
}

std::optional<std::string> read_private_file(const std::string& path, size_t max_size, bool* missing,
                                             bool* refused) noexcept
{
    if (missing)
        *missing = false;
    if (refused)
        *refused = false;
    try {
        // Not blocking: a pipe put in the file's place must not hold the
        // program up before it is seen for what it is.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            if (missing)
                *missing = errno == ENOENT;
            return std::nullopt;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return std::nullopt;
        }
        if (std::optional<std::string> why = not_ours_alone(info)) {
            ::close(fd);
            std::cerr << "tavrin: " << path << " is not used: " << *why << std::endl;
            if (refused)
                *refused = true;
            return std::nullopt;
        }
        std::string data;
        bool ok = read_whole(fd, data, max_size);
        ::close(fd);
        if (!ok)
            return std::nullopt;
        return data;
    } catch (...) {
        return std::nullopt;
    }
}

void write_private_file(const std::string& path, const std::string& data, const std::string& what)
{
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // mkstemp creates the file owner-only; the content never exists with
    // looser rights, not even for a moment.
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        const int error_number = errno;
        throw PrivateFileError(file_problem_of(error_number), "cannot create " + what + ": " + std::strerror(error_number));
    }
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_whole(fd, data) && ::fsync(fd) == 0;
    int saved_errno = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(name.data(), path.c_str()) != 0) {
        saved_errno = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(name.data());
        throw PrivateFileError(file_problem_of(saved_errno), "cannot write " + what + ": " + std::strerror(saved_errno));
    }
    if (!sync_folder(path, saved_errno))
        throw PrivateFileError(file_problem_of(saved_errno),
                               "cannot sync the folder of " + what + ": " + std::strerror(saved_errno));
}

void append_private_file(const std::string& path, const std::string& data, const std::string& what)
{
    auto failure = [&](int error_number) {
        return PrivateFileError(file_problem_of(error_number),
                                "cannot append to " + what + ": " + std::strerror(error_number));
    };
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        throw failure(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error_number = errno;
        ::close(fd);
        throw failure(error_number);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw PrivateFileError(FileProblem::Other, "cannot append to " + what + ": not a plain file");
    }
    if (std::optional<std::string> why = not_ours_alone(info)) {
        ::close(fd);
        throw PrivateFileError(FileProblem::NotOurs, "cannot append to " + what + ": " + *why);
    }
    if (!write_whole(fd, data) || ::fdatasync(fd) != 0) {
        const int error_number = errno;
        // A line cut short by a full disk would be glued to the next one.
        if (::ftruncate(fd, info.st_size) == 0)
            ::fdatasync(fd);
        ::close(fd);
        throw failure(error_number);
    }
    if (::close(fd) != 0)
        throw failure(errno);
}

size_t remove_leftover_copies(const std::string& path) noexcept
{
    const std::string folder = folder_of(path);
    const std::string prefix = name_in_folder(path) + ".";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    size_t removed = 0;
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 || !mkstemp_suffix(name.substr(prefix.size())))
            continue;
        struct stat info {};
        if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)
            || info.st_uid != ::geteuid())
            continue;
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace tavrin
