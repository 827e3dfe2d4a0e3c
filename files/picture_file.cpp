#include "files/picture_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {
namespace {

const std::string kTooLarge = "larger than " + std::to_string(kPictureFileLimit / (1024 * 1024)) + " MiB";

[[noreturn]] void fail(const std::string& detail)
{
    throw PictureFileError(detail);
}

// Closes the file on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string read_picture_file(const std::string& path)
{
    // O_NONBLOCK: a FIFO in the picture's place would otherwise hold the
    // dispatch thread in open() until something writes to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        fail("cannot open the picture file " + path + ": " + std::strerror(errno));
    const FileDescriptor file(fd);

    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        fail("cannot read the picture file " + path + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        fail("the picture file " + path + " is not a regular file");
    if (static_cast<unsigned long long>(info.st_size) > kPictureFileLimit)
        fail("the picture file " + path + " is " + kTooLarge);

    // The size is only a hint: the file may change while it is read.
    std::string data;
    data.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (data.size() <= kPictureFileLimit) {
        const std::size_t wanted = std::min(sizeof buffer, kPictureFileLimit + 1 - data.size());
        const ssize_t n = ::read(file.get(), buffer, wanted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot read the picture file " + path + ": " + std::strerror(errno));
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    if (data.size() > kPictureFileLimit)
        fail("the picture file " + path + " is " + kTooLarge);
    if (data.empty())
        fail("the picture file " + path + " is empty");
    return data;
}

}  // namespace tavrin
