#include "broadcast/message_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {
namespace {

std::string normalise_line_breaks(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Line (1-based) and column (1-based, in bytes) of `offset` in `bytes`, so
// that the user can find the bad bytes in an editor.
std::string position_of(const std::string& bytes, size_t offset)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    std::ostringstream where;
    where << "line " << line << ", column " << column << " (byte offset " << offset << ")";
    return where.str();
}

}  // namespace

std::string environment_encoding()
{
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))
        return "UTF-8";
    std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    // The C locale's codeset is plain ASCII; reading UTF-8 there is what a
    // user of a bare terminal or a service manager expects.
    if (codeset.empty() || codeset == "ANSI_X3.4-1968" || codeset == "ASCII")
        return "UTF-8";
    return codeset;
}

std::string decode_text(const std::string& bytes, const std::string& encoding, const std::string& path)
{
    iconv_t cd = iconv_open("UTF-8", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw MessageFileError(path + ": the locale's encoding " + encoding + " is not supported");

    std::string out;
    std::string input = bytes;
    char* in = input.data();
    size_t in_left = input.size();
    char buffer[4096];
    while (true) {
        char* outp = buffer;
        size_t out_left = sizeof buffer;
        size_t rc = in_left ? iconv(cd, &in, &in_left, &outp, &out_left)
                            : iconv(cd, nullptr, nullptr, &outp, &out_left);
        int err = errno;
        out.append(buffer, static_cast<size_t>(outp - buffer));
        if (rc != static_cast<size_t>(-1)) {
            if (in_left == 0 && outp == buffer)
                break;
            continue;
        }
        if (err == E2BIG)
            continue;
        iconv_close(cd);
        size_t offset = static_cast<size_t>(in - input.data());
        std::string what = err == EINVAL ? "an incomplete character at the end" : "bytes that are not valid";
        throw MessageFileError(path + ": " + what + " in " + encoding + " at " + position_of(bytes, offset));
    }
    iconv_close(cd);
    return normalise_line_breaks(out);
}

std::string read_message_file(const std::string& path)
{
    // Without O_NONBLOCK a FIFO in the file's place would hold the window
    // in open() until something writes to it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw MessageFileError(path + ": cannot open: " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        int err = errno;
        ::close(fd);
        throw MessageFileError(path + ": cannot read: " + std::strerror(err));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw MessageFileError(path + ": not a regular file");
    }
    // Read one byte past the limit and no further: that byte alone tells a
    // file too large, whatever its size says or however it grows meanwhile.
    std::string bytes;
    char buffer[65536];
    while (bytes.size() <= kMessageFileLimit) {
        const size_t wanted = std::min(sizeof buffer, kMessageFileLimit + 1 - bytes.size());
        ssize_t n = ::read(fd, buffer, wanted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw MessageFileError(path + ": cannot read: " + std::strerror(err));
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (bytes.size() > kMessageFileLimit)
        throw MessageFileError(path + ": larger than " + std::to_string(kMessageFileLimit / (1024 * 1024))
                               + " MiB (" + std::to_string(kMessageFileLimit)
                               + " bytes), the most a message file may hold");
    return decode_text(bytes, environment_encoding(), path);
}

}  // namespace tavrin
