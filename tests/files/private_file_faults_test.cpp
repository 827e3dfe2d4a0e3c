// The steps of a write that fail where no test can make the system fail
// them: the folder's sync after the rename, the close of the copy, a disk
// that fills in the middle of an append. This test program alone stands in
// for the system's fsync, close and write (Linux; the rest of the process
// gets the real calls).
#include "files/private_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/scratch_dir.h"

namespace {

std::atomic<bool> fail_folder_sync{false};
std::atomic<bool> fail_close_of_copy{false};
std::atomic<int> room_left{-1};  // bytes the disk still takes for the record; -1: no limit

std::string name_of(int fd)
{
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

}  // namespace

extern "C" int fsync(int fd)
{
    struct stat info {};
    if (fail_folder_sync && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int close(int fd)
{
    if (fail_close_of_copy && name_of(fd).find(tavrin::kTemporaryCopyMark) != std::string::npos) {
        ::syscall(SYS_close, fd);
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_close, fd));
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size)
{
    if (room_left >= 0 && name_of(fd).find(".tavrin-broadcast") != std::string::npos) {
        if (room_left == 0) {
            errno = ENOSPC;
            return -1;
        }
        size = std::min(size, static_cast<size_t>(room_left.load()));
        room_left -= static_cast<int>(size);
    }
    return ::syscall(SYS_write, fd, buffer, size);
}

namespace tavrin {
namespace {

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string outcome_of(const std::function<void()>& write)
{
    try {
        write();
        return "written";
    } catch (const PrivateFileError& e) {
        const char* kinds[] = {"read-only", "full", "not ours", "other"};
        return std::string(kinds[static_cast<int>(e.problem())]) + ": " + e.what();
    }
}

// The new content is in place: the write is done, and only whether it
// outlasts a power cut is in doubt, which standard error says once.
TEST(WriteFaults, AFolderSyncThatFailsAfterTheRenameIsNoFailedWrite)
{
    testing::ScratchDir dir;
    write_private_file(".tavrin-login", "old", "the login state");
    fail_folder_sync = true;
    ::testing::internal::CaptureStderr();
    const std::string first = outcome_of([] { write_private_file(".tavrin-login", "new", "the login state"); });
    const std::string second = outcome_of([] { write_private_file(".tavrin-login", "newer", "the login state"); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    fail_folder_sync = false;
    EXPECT_EQ(first, "written");
    EXPECT_EQ(second, "written");
    EXPECT_EQ(contents(".tavrin-login"), "newer");
    EXPECT_EQ(err, "tavrin: the login state was written, but its folder could not be synced (Input/output error); "
                   "a power cut may bring the previous one back\n");
}

// A close that fails is the step that failed: its errno, not one left over
// from a step before it.
TEST(WriteFaults, AFailedCloseOfTheCopyIsTheFailureToldAndTheOldFileStays)
{
    testing::ScratchDir dir;
    write_private_file(".tavrin-login", "old", "the login state");
    errno = ENOENT;
    fail_close_of_copy = true;
    const std::string outcome = outcome_of([] { write_private_file(".tavrin-login", "new", "the login state"); });
    fail_close_of_copy = false;
    EXPECT_EQ(outcome, "other: cannot write the login state: Input/output error");
    EXPECT_EQ(contents(".tavrin-login"), "old");
    EXPECT_EQ(remove_leftover_copies(".tavrin-login"), 0u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);
}

TEST(WriteFaults, AnAppendThatFillsTheDiskHalfWayIsTakenBack)
{
    testing::ScratchDir dir;
    write_private_file(".tavrin-broadcast", "header\n", "the broadcast record");
    room_left = 4;
    const std::string outcome = outcome_of([] { append_private_file(".tavrin-broadcast", "a line\n", "the broadcast record"); });
    room_left = -1;
    EXPECT_EQ(outcome, "full: cannot append to the broadcast record: No space left on device");
    EXPECT_EQ(contents(".tavrin-broadcast"), "header\n");
    append_private_file(".tavrin-broadcast", "a line\n", "the broadcast record");
    EXPECT_EQ(contents(".tavrin-broadcast"), "header\na line\n");
}

}  // namespace
}  // namespace tavrin
