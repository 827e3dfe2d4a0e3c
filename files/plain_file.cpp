/*
 * Opens the file, checks from its info that it is a regular file within the limit, then reads it
 * in 64 KiB chunks. Each failure raises PlainFileError with a kind that its callers map to their
 * own messages.
 */
#include "files/plain_file.h"

#include <algorithm>

#include "files/native_file.h"

namespace tavrin {

std::string read_plain_file(const std::string& path, std::size_t limit, long long* modified)
{
    using Kind = PlainFileError::Kind;
    native::File file;
    if (const int error_number = native::open_to_read(path, true, file))
        throw PlainFileError(Kind::CannotOpen, native::error_text(error_number));
    native::FileInfo info;
    if (const int error_number = native::info_of(file, info, false))
        throw PlainFileError(Kind::CannotRead, native::error_text(error_number));
    if (!info.plain)
        throw PlainFileError(Kind::NotPlain, "");
    // A size over the limit is refused before any byte is read.
    if (info.size > limit)
        throw PlainFileError(Kind::TooLarge, "");
    if (modified)
        *modified = info.modified;

    // The size is only a hint: the file may change while it is read.
    std::string data;
    data.reserve(static_cast<std::size_t>(info.size));
    char buffer[65536];
    // Each read asks only for as much as brings data to limit + 1 bytes, so a file that grew is
    // caught without reading all of it. With limit 10 and a file now 15 bytes long, 11 bytes are
    // read, the loop ends and TooLarge is raised.
    while (data.size() <= limit) {
        const std::size_t wanted = std::min(sizeof buffer, limit + 1 - data.size());
        std::size_t got = 0;
        if (const int error_number = native::read_some(file, buffer, wanted, got))
            throw PlainFileError(Kind::CannotRead, native::error_text(error_number));
        // Zero bytes means the end of the file.
        if (got == 0)
            break;
        data.append(buffer, got);
    }
    if (data.size() > limit)
        throw PlainFileError(Kind::TooLarge, "");
    return data;
}

}  // namespace tavrin
