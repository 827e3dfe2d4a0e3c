// The system's file calls that the file helpers stand on, one source per
// platform (native_file_posix.cpp, native_file_windows.cpp); everything
// above them is shared. Paths are UTF-8 (wide characters at every Windows
// call, so a folder named in Chinese or with spaces works). A call that fails
// gives the errno of the step that failed; a Windows error is given as the
// nearest errno, so that its words and its meaning are the same on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::native {

// An open file (a descriptor, a handle), closed when it goes.
class File {
public:
    File() = default;
    explicit File(std::intptr_t handle) : handle_(handle) {}
    File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    File& operator=(File&& other) noexcept
    {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = kNone;
        }
        return *this;
    }
    ~File() { close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const { return handle_ != kNone; }
    std::intptr_t handle() const { return handle_; }
    // Closes it now: 0, or the errno of a close that failed (what was
    // written may not be on the disk).
    int close();

    static constexpr std::intptr_t kNone = -1;

private:
    std::intptr_t handle_ = kNone;
};

// What the system tells of an open file.
struct FileInfo {
    bool plain = false;             // a regular file: no folder, link, pipe or device
    unsigned long long size = 0;
    long long modified = 0;         // when its content last changed, in seconds since 1970 (UTC)
    std::string not_ours_alone;     // why someone else could have put it there or read it; empty when ours alone
    bool owned_by_another = false;  // the first of those reasons: another user owns it
};

// Opens an existing file to read. Never blocks (a pipe in its place), and
// never follows a symbolic link where `follow_links` is false (then ELOOP).
int open_to_read(const std::string& path, bool follow_links, File& out);
// Opens an existing file to read and write (to append), not following a link.
int open_to_write(const std::string& path, File& out);
// Creates the file at `path`, which must not exist yet (EEXIST), readable and
// writable by this user alone from its first byte: mode 0600; on Windows
// owned by the current user with a protected access list that grants that
// user alone.
int create_owner_only(const std::string& path, File& out);
// Opens the lock file at `path`, created owner-only when missing, not
// following a link; in a folder that may not be written, one that is there
// already is opened to read (a lock needs no right to write).
int open_lock_file(const std::string& path, File& out);

// What the system tells of the open file; who may read or change it only
// when `with_rights` (on Windows that takes a look at its access list).
int info_of(const File& file, FileInfo& out, bool with_rights = true);
// Reads at most `size` bytes; `got` is 0 at the end of the file.
int read_some(const File& file, char* buffer, std::size_t size, std::size_t& got);
// Writes all of `data` at the end of the file.
int append_all(const File& file, const std::string& data);
// Puts what was written on the disk (fsync, FlushFileBuffers).
int sync(const File& file);
// Cuts the file back to `size` bytes.
int truncate(const File& file, unsigned long long size);
// Takes the exclusive lock of an open file without waiting: EWOULDBLOCK when
// another process holds it. The system lets go of it when the file is
// closed or the process ends, however it ends.
int try_lock(const File& file);
// Whether `path` names the very file that is open (not one put in its place).
bool is_same_file(const File& file, const std::string& path);

// Puts `from` in the place of `to` in one step, whatever was there (a file, a
// symbolic link): a reader sees the old file or the new, never neither. On
// Windows written through to the disk before it returns.
int replace(const std::string& from, const std::string& to);
// Makes a replace() in the folder of `path` last over a power cut (the
// folder's own sync; nothing is left to do on Windows).
int sync_folder_of(const std::string& path);
// Removes the file at `path` (ENOENT when there is none).
int remove(const std::string& path);
// The names in `folder`, "." and ".." left out.
int names_in_folder(const std::string& folder, std::vector<std::string>& out);
// Removes `path` if it is a plain file of this user (a link is not
// followed); false when it is anything else or cannot be removed.
bool remove_if_own_plain_file(const std::string& path);
// Whether the folder of `path` belongs to this user, who may then put right
// what someone else left in it.
bool folder_of_is_ours(const std::string& path);

// The folder part of `path` ("." when it has none) and the name in it.
std::string folder_of(const std::string& path);
std::string name_in_folder(const std::string& path);

// The system's words for an errno.
std::string error_text(int error_number);

// Keeps the other copies of the program from replacing a file in the folder
// of `path` while this one does, so that two copies that both found a
// foreign lock cannot each put their own in its place. Held until it goes;
// a guard that cannot be had holds nothing and says so.
class ReplaceGuard {
public:
    explicit ReplaceGuard(const std::string& path);
    ~ReplaceGuard();
    ReplaceGuard(const ReplaceGuard&) = delete;
    ReplaceGuard& operator=(const ReplaceGuard&) = delete;
    bool held() const { return held_; }

private:
    std::intptr_t handle_ = File::kNone;
    bool held_ = false;
};

}  // namespace tavrin::native
