#include "files/private_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {
namespace {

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

std::optional<std::string> read_private_file(const std::string& path, size_t max_size, bool* missing) noexcept
{
    if (missing)
        *missing = false;
    try {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (missing)
                *missing = errno == ENOENT;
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
}

}  // namespace tavrin
