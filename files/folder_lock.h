// One copy of the program per working folder: two copies would each keep
// the broadcast record from their own memory, and friends would get the
// text twice.
#pragma once

#include <string>

#include "files/native_file.h"

namespace tavrin {

// The lock of the working folder: an empty hidden file, owner-only, that
// stays once made. The system lets go of the lock when the process ends,
// however it ends, so a crash never leaves the folder locked.
inline constexpr const char* kFolderLockFile = ".tavrin-lock";

class FolderLock {
public:
    enum class State {
        Held,          // this copy holds the folder
        HeldElsewhere, // another copy of the program runs in the folder
        Unavailable,   // the lock cannot be had at all (see problem() and why())
    };
    // Why the lock is unavailable.
    enum class Problem {
        None,
        ReadOnly,        // the folder may not be written and holds no lock yet
        OtherUsersFile,  // the lock file is another user's, in a folder not ours
        NotAPlainFile,   // a link, a folder ... in its place, in a folder not ours
        NoLocking,       // the file system cannot lock files
        Other,
    };

    // Tries to take the lock at `path` once, without waiting. Where another
    // user's file or a symbolic link stands in the lock's place and the
    // folder is this user's own, it is replaced with a lock of ours (one line
    // on standard error says so), so that nobody else can keep this copy
    // from starting, or the one-copy rule from holding.
    explicit FolderLock(const std::string& path = kFolderLockFile);
    // Lets go of the lock.
    ~FolderLock() = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    State state() const { return state_; }
    Problem problem() const { return problem_; }
    // Why the lock is unavailable, naming the path and the system's reason;
    // empty otherwise.
    const std::string& why() const { return why_; }

private:
    enum class Step { Done, Foreign, Again };
    Step take(const std::string& path, native::File file);
    Step take_back(const std::string& path, Problem foreign);
    void unavailable(Problem problem, const std::string& why);

    native::File file_;
    State state_ = State::Unavailable;
    Problem problem_ = Problem::None;
    std::string why_;
};

}  // namespace tavrin
