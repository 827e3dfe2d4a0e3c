// One copy of the program per working folder: two copies would each keep
// the broadcast record from their own memory, and friends would get the
// text twice.
#pragma once

#include <string>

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
        Unavailable,   // the lock cannot be had at all (see why())
    };

    // Tries to take the lock at `path` once, without waiting.
    explicit FolderLock(const std::string& path = kFolderLockFile);
    // Lets go of the lock.
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    State state() const { return state_; }
    // Why the lock is unavailable: a read-only folder where no copy has
    // made it yet, a lock file of another user ...; empty otherwise.
    const std::string& why() const { return why_; }

private:
    int fd_ = -1;
    State state_ = State::Unavailable;
    std::string why_;
};

}  // namespace tavrin
