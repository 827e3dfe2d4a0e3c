// The folder's lock, the same on every platform above the system's calls
// (files/native_file.h).
#include "files/folder_lock.h"

#include <cerrno>
#include <iostream>
#include <utility>

#include "files/private_file.h"

namespace tavrin {
namespace {

using Problem = FolderLock::Problem;

Problem problem_of(int error_number)
{
    switch (error_number) {
    case EROFS:
    case EACCES:
    case EPERM: return Problem::ReadOnly;
    case ENOLCK:
    case ENOSYS:
    case ENOTSUP:
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
        return Problem::NoLocking;
    default: return Problem::Other;
    }
}

const char* foreign_words(Problem foreign)
{
    return foreign == Problem::OtherUsersFile ? "belongs to another user" : "is not a plain file (a link, a folder)";
}

}  // namespace

FolderLock::FolderLock(const std::string& path)
{
    // A copy that put its own lock in place between this one's opening and
    // locking leaves this one with a file nobody else opens: once more.
    for (int attempt = 0; attempt < 5; ++attempt) {
        native::File file;
        Step step = Step::Done;
        const int error_number = native::open_lock_file(path, file);
        if (error_number == ELOOP || error_number == EISDIR) {
            step = take_back(path, Problem::NotAPlainFile);
        } else if (error_number) {
            unavailable(problem_of(error_number), path + ": " + native::error_text(error_number));
        } else {
            native::FileInfo info;
            if (const int info_error = native::info_of(file, info))
                unavailable(Problem::Other, path + ": " + native::error_text(info_error));
            else if (!info.plain)
                step = take_back(path, Problem::NotAPlainFile);
            else if (info.owned_by_another)
                // Another user's file would let that user keep this copy from
                // starting, or be kept from starting by it.
                step = take_back(path, Problem::OtherUsersFile);
            else
                step = take(path, std::move(file));
        }
        if (step != Step::Again)
            return;
    }
    unavailable(Problem::Other, path + ": replaced again and again while it was being locked");
}

FolderLock::Step FolderLock::take(const std::string& path, native::File file)
{
    const int error_number = native::try_lock(file);
    if (error_number == EWOULDBLOCK) {
        state_ = State::HeldElsewhere;
        return Step::Done;
    }
    if (error_number) {
        unavailable(problem_of(error_number), path + ": " + native::error_text(error_number));
        return Step::Done;
    }
    if (!native::is_same_file(file, path))
        return Step::Again;
    file_ = std::move(file);
    state_ = State::Held;
    return Step::Done;
}

FolderLock::Step FolderLock::take_back(const std::string& path, Problem foreign)
{
    const std::string what = path + " " + foreign_words(foreign);
    if (!native::folder_of_is_ours(path)) {
        unavailable(foreign, what + ", in a folder that is not this user's");
        return Step::Done;
    }
    const native::ReplaceGuard guard(path);
    {
        // Another copy may have put its lock in place meanwhile.
        native::File file;
        native::FileInfo info;
        if (native::open_lock_file(path, file) == 0 && native::info_of(file, info) == 0 && info.plain
            && !info.owned_by_another)
            return take(path, std::move(file));
    }
    // Locked before it takes the place, so that no other copy ever finds it
    // free there.
    native::File mine;
    std::string temp;
    int error_number = EEXIST;
    for (int attempt = 0; attempt < 100 && error_number == EEXIST; ++attempt) {
        temp = temporary_copy_name(path);
        error_number = native::create_owner_only(temp, mine);
    }
    if (!error_number)
        error_number = native::try_lock(mine);
    if (!error_number)
        error_number = native::replace(temp, path);
    if (error_number) {
        if (mine.is_open()) {
            mine.close();
            native::remove(temp);
        }
        unavailable(foreign, what + "; cannot put a lock of this user's in its place: "
                                 + native::error_text(error_number));
        return Step::Done;
    }
    native::sync_folder_of(path);
    std::cerr << "tavrin: " << what << "; replaced with a lock of this user's" << std::endl;
    file_ = std::move(mine);
    state_ = State::Held;
    return Step::Done;
}

void FolderLock::unavailable(Problem problem, const std::string& why)
{
    state_ = State::Unavailable;
    problem_ = problem;
    why_ = why;
}

}  // namespace tavrin
