// The owner-only files, the same on every platform above the system's calls
// (files/native_file.h).
#include "files/private_file.h"

#include <atomic>
#include <cerrno>
#include <iostream>
#include <random>
#include <vector>

#include "files/native_file.h"

namespace tavrin {
namespace {

// Six letters or digits, as a temporary copy's name ends.
bool random_suffix(const std::string& suffix)
{
    // Checks exactly the shape that temporary_copy_name makes, six ASCII letters or digits, so a
    // name that only starts like a copy is kept.
    if (suffix.size() != 6)
        return false;
    for (char c : suffix)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Returns true at the end of the file. It returns false on a read error, or as soon as out exceeds
// max_size, which may by then hold up to 8191 bytes past it.
bool read_whole(const native::File& file, std::string& out, size_t max_size)
{
    char buffer[8192];
    while (true) {
        size_t got = 0;
        if (native::read_some(file, buffer, sizeof buffer, got) != 0)
            return false;
        if (got == 0)
            return true;
        out.append(buffer, got);
        if (out.size() > max_size)
            return false;
    }
}

}  // namespace

std::string temporary_copy_name(const std::string& path)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    // sizeof letters counts the terminating null, so 63 - 2 = 61 is the last index of the 62
    // characters.
    std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
    std::string out = path + kTemporaryCopyMark;
    for (int i = 0; i < 6; ++i)
        out += letters[pick(random)];
    return out;
}

FileProblem file_problem_of(int error_number)
{
    switch (error_number) {
    case EROFS:
    case EACCES: return FileProblem::ReadOnly;
    case ENOSPC:
#ifdef EDQUOT
    // Not every platform defines EDQUOT, hence the guard.
    case EDQUOT:
#endif
    case EFBIG: return FileProblem::Full;
    // Renaming over a file of another user in a shared (sticky) folder.
    case EPERM: return FileProblem::NotOurs;
    default: return FileProblem::Other;
    }
}

std::optional<std::string> read_private_file(const std::string& path, size_t max_size, bool* missing,
                                             bool* refused) noexcept
{
    // Both flags are reset first, so a caller never sees a value left from an earlier call.
    if (missing)
        *missing = false;
    if (refused)
        *refused = false;
    try {
        native::File file;
        // Only ENOENT counts as missing; any other open error just gives nothing.
        if (const int error_number = native::open_to_read(path, false, file)) {
            if (missing)
                *missing = error_number == ENOENT;
            return std::nullopt;
        }
        native::FileInfo info;
        if (native::info_of(file, info) != 0 || !info.plain)
            return std::nullopt;
        // A file that is ours but open to others is refused as well, and so is one owned by
        // another user.
        if (!info.not_ours_alone.empty()) {
            std::cerr << "tavrin: " << path << " is not used: " << info.not_ours_alone << std::endl;
            if (refused)
                *refused = true;
            return std::nullopt;
        }
        std::string data;
        if (!read_whole(file, data, max_size))
            return std::nullopt;
        return data;
    } catch (...) {
        // The function is noexcept, so any exception, such as a failed allocation, also ends in
        // nothing.
        return std::nullopt;
    }
}

void write_private_file(const std::string& path, const std::string& data, const std::string& what)
{
    // The copy is created owner-only: the content never exists with looser
    // rights, not even for a moment.
    native::File file;
    std::string temp;
    // error_number starts as EEXIST so the loop is entered. A new name is tried only while the
    // last one already existed, up to 100 times, and any other error ends the loop at once.
    int error_number = EEXIST;
    for (int attempt = 0; attempt < 100 && error_number == EEXIST; ++attempt) {
        temp = temporary_copy_name(path);
        error_number = native::create_owner_only(temp, file);
    }
    if (error_number) {
        // If the file was left open despite the error, it is closed and removed so that no copy
        // remains.
        if (file.is_open()) {
            file.close();
            native::remove(temp);
        }
        throw PrivateFileError(file_problem_of(error_number),
                               "cannot create " + what + ": " + native::error_text(error_number));
    }
    // Each step runs only if every step before it succeeded, and the first error is the one kept.
    // close is checked too, since it can report a write that failed late. The sync comes before
    // replace so that the copy taking the file's place is already on disk.
    error_number = native::append_all(file, data);
    if (!error_number)
        error_number = native::sync(file);
    const int close_error = file.close();
    if (!error_number)
        error_number = close_error;
    if (!error_number)
        error_number = native::replace(temp, path);
    if (error_number) {
        // On any failure the copy is removed and path is left untouched, which is what the raised
        // error promises.
        native::remove(temp);
        throw PrivateFileError(file_problem_of(error_number),
                               "cannot write " + what + ": " + native::error_text(error_number));
    }
    // The new content is in place; only whether it outlasts a power cut is
    // open. Said once a run: the next writes meet the same folder.
    if (const int sync_error = native::sync_folder_of(path)) {
        // exchange lets only the first failure of a run print the message, even when several
        // threads fail at once.
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            std::cerr << "tavrin: " << what << " was written, but its folder could not be synced ("
                      << native::error_text(sync_error) << "); a power cut may bring the previous one back"
                      << std::endl;
    }
}

void append_private_file(const std::string& path, const std::string& data, const std::string& what)
{
    // missing() is set only when the error is ENOENT, meaning the file to append to does not
    // exist.
    auto failure = [&](int error_number) {
        return PrivateFileError(file_problem_of(error_number),
                                "cannot append to " + what + ": " + native::error_text(error_number),
                                error_number == ENOENT);
    };
    native::File file;
    if (const int error_number = native::open_to_write(path, file))
        throw failure(error_number);
    native::FileInfo info;
    // The checks come before any byte is written, so a refused file is left unchanged.
    if (const int error_number = native::info_of(file, info))
        throw failure(error_number);
    if (!info.plain)
        throw PrivateFileError(FileProblem::Other, "cannot append to " + what + ": not a plain file");
    if (!info.not_ours_alone.empty())
        throw PrivateFileError(FileProblem::NotOurs, "cannot append to " + what + ": " + info.not_ours_alone);
    int error_number = native::append_all(file, data);
    if (!error_number)
        error_number = native::sync(file);
    // The file is cut back to the size it had before the append. A failed truncate leaves the
    // partial data in place, and the original error is raised either way.
    if (error_number) {
        // A line cut short by a full disk would be glued to the next one.
        if (native::truncate(file, info.size) == 0)
            native::sync(file);
        throw failure(error_number);
    }
    // The data is already synced by now, but a close error still raises.
    if (const int close_error = file.close())
        throw failure(close_error);
}

void remove_private_file(const std::string& path, const std::string& what)
{
    const int error_number = native::remove(path);
    // A file that is already gone counts as removed.
    if (error_number && error_number != ENOENT)
        throw PrivateFileError(file_problem_of(error_number),
                               "cannot remove " + what + ": " + native::error_text(error_number));
}

size_t remove_leftover_copies(const std::string& path) noexcept
{
    try {
        const std::string folder = native::folder_of(path);
        // For example, when the file's name is login, the prefix is "login.tavrin-temp-". Then
        // "login.tavrin-temp-a1B2c3" is removed, while random_suffix keeps
        // "login.tavrin-temp-a1B2c3.bak".
        const std::string prefix = native::name_in_folder(path) + kTemporaryCopyMark;
        std::vector<std::string> names;
        // A folder that cannot be listed removes nothing and gives 0, as any exception does.
        if (native::names_in_folder(folder, names) != 0)
            return 0;
        size_t removed = 0;
        for (const std::string& name : names) {
            if (name.compare(0, prefix.size(), prefix) != 0 || !random_suffix(name.substr(prefix.size())))
                continue;
            // A file is counted only when remove_if_own_plain_file reports that it was removed.
            if (native::remove_if_own_plain_file(folder + "/" + name))
                ++removed;
        }
        return removed;
    } catch (...) {
        return 0;
    }
}

}  // namespace tavrin
