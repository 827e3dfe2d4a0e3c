// One copy of the program per working folder: the second to take a folder's
// lock learns that the first holds it; other folders are free; an ended copy
// leaves the folder free.
#include "files/folder_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using State = FolderLock::State;

TEST(FolderLock, TheSecondCopyInAFolderFindsItHeldAndAnotherFolderIsFree)
{
    ScratchDir dir;
    ::umask(022);
    fs::create_directory("other");
    {
        FolderLock first;
        ASSERT_EQ(first.state(), State::Held);
        EXPECT_EQ(FolderLock().state(), State::HeldElsewhere);
        EXPECT_EQ(FolderLock("other/.tavrin-lock").state(), State::Held);

        struct stat info {};
        ASSERT_EQ(::stat(kFolderLockFile, &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_size, 0);
    }
    // Let go with the first; the file stays for the next copy.
    EXPECT_EQ(FolderLock().state(), State::Held);
    EXPECT_TRUE(fs::exists(kFolderLockFile));
}

TEST(FolderLock, AKilledCopyLeavesTheFolderFree)
{
    ScratchDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        FolderLock lock;
        char held = lock.state() == State::Held ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    EXPECT_EQ(FolderLock().state(), State::HeldElsewhere);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(FolderLock().state(), State::Held);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(FolderLock, ALockFileThatIsNotAPlainFileOfOursIsNotUsed)
{
    ScratchDir dir;
    fs::create_directory("elsewhere");
    fs::create_symlink("elsewhere/lock", kFolderLockFile);
    FolderLock lock;
    EXPECT_EQ(lock.state(), State::Unavailable);
    EXPECT_NE(lock.why().find(kFolderLockFile), std::string::npos) << lock.why();
    EXPECT_FALSE(fs::exists("elsewhere/lock"));
}

}  // namespace
}  // namespace tavrin
