// One copy of the program per working folder: the second to take a folder's
// lock learns that the first holds it, in this process or another; other
// folders are free; a killed copy leaves the folder free; a lock of another
// user or a link in its place is put right in a folder of ours, and said
// where it cannot be.
#include "files/folder_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "files/private_file.h"
#include "tests/support/child_process.h"
#include "tests/support/file_rights.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using State = FolderLock::State;
using Problem = FolderLock::Problem;

// The child's part: take the lock, say how it went, hold it until killed.
void hold_the_lock(const std::string& path)
{
    FolderLock lock(path);
    {
        std::ofstream state(testing::path_of(path + "-child.tmp"));
        state << (lock.state() == State::Held ? "held" : "not held");
    }
    fs::rename(testing::path_of(path + "-child.tmp"), testing::path_of(path + "-child"));
    while (true)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

const bool kHolder = testing::child_role("hold the lock", hold_the_lock);

// What the child said, once it has said it.
std::string childs_word(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(testing::path_of(path + "-child")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(testing::path_of(path + "-child"));
    std::stringstream word;
    word << in.rdbuf();
    return word.str();
}

TEST(FolderLock, TheSecondCopyInAFolderFindsItHeldAndAnotherFolderIsFree)
{
    ScratchDir dir;
    fs::create_directory("other");
    {
        FolderLock first;
        ASSERT_EQ(first.state(), State::Held);
        EXPECT_EQ(FolderLock().state(), State::HeldElsewhere);
        EXPECT_EQ(FolderLock("other/.tavrin-lock").state(), State::Held);
        EXPECT_TRUE(testing::is_owner_only(kFolderLockFile));
        EXPECT_EQ(fs::file_size(kFolderLockFile), 0u);
    }
    // Let go with the first; the file stays for the next copy.
    EXPECT_EQ(FolderLock().state(), State::Held);
    EXPECT_TRUE(fs::exists(kFolderLockFile));
}

TEST(FolderLock, ACopyInAnotherProcessHoldsItUntilItIsKilled)
{
    ScratchDir dir;
    fs::create_directory(fs::path(u8"工作 文件夹"));
    const std::string path = "工作 文件夹/.tavrin-lock";
    testing::ChildProcess child("hold the lock", testing::utf8(dir.path()) + "/" + path);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(childs_word(testing::utf8(dir.path()) + "/" + path), "held");
    EXPECT_EQ(FolderLock(path).state(), State::HeldElsewhere);
    child.kill();
    EXPECT_EQ(FolderLock(path).state(), State::Held);
}

struct Foreign {
    const char* name;
    enum Kind { OtherUsersFile, Link, Folder } kind;
    Problem problem;  // where it cannot be put right
};

void PrintTo(const Foreign& f, std::ostream* os) { *os << f.name; }

class ForeignLock : public ::testing::TestWithParam<Foreign> {
protected:
    // Puts the foreign thing in the lock's place; false when this system
    // does not let a test make it.
    bool make_foreign(const std::string& lock)
    {
        switch (GetParam().kind) {
        case Foreign::OtherUsersFile:
            std::ofstream(lock).close();
            return testing::give_to_another_user(lock).has_value();
        case Foreign::Link:
            fs::create_directory("elsewhere");
            return testing::make_symbolic_link("elsewhere/lock", lock);
        case Foreign::Folder: fs::create_directory(lock); return true;
        }
        return false;
    }
};

// In a folder of ours a foreign lock is replaced with our own, and the lock
// works from then on; a folder in its place cannot be replaced.
TEST_P(ForeignLock, InAFolderOfOursIsTakenBack)
{
    ScratchDir dir;
    if (!make_foreign(kFolderLockFile))
        GTEST_SKIP() << "this system does not let a test make it";
    ::testing::internal::CaptureStderr();
    FolderLock lock;
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (GetParam().kind == Foreign::Folder) {
        EXPECT_EQ(lock.state(), State::Unavailable);
        EXPECT_EQ(lock.problem(), Problem::NotAPlainFile);
        EXPECT_EQ(lock.why().rfind(kFolderLockFile, 0), 0u) << lock.why();
        return;
    }
    ASSERT_EQ(lock.state(), State::Held) << lock.why();
    EXPECT_NE(err.find("replaced with a lock of this user's"), std::string::npos) << err;
    EXPECT_TRUE(testing::is_owner_only(kFolderLockFile));
    EXPECT_EQ(FolderLock().state(), State::HeldElsewhere);
    EXPECT_FALSE(fs::exists("elsewhere/lock"));
    EXPECT_EQ(remove_leftover_copies(kFolderLockFile), 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, ForeignLock,
                         ::testing::Values(Foreign{"another_users_file", Foreign::OtherUsersFile, Problem::OtherUsersFile},
                                           Foreign{"symbolic_link", Foreign::Link, Problem::NotAPlainFile},
                                           Foreign{"folder", Foreign::Folder, Problem::NotAPlainFile}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the folder is someone else's, the lock is not ours to put right: it
// is unavailable, and says why.
TEST(FolderLock, AForeignLockInAFolderOfAnotherUserIsUnavailableAndSaysWhy)
{
    ScratchDir dir;
    fs::create_directory("shared");
    std::ofstream("shared/.tavrin-lock").close();
    if (!testing::give_to_another_user("shared/.tavrin-lock") || !testing::give_to_another_user("shared"))
        GTEST_SKIP() << "this system does not let a test give files to another user";
    fs::permissions("shared", fs::perms::all);
    FolderLock lock("shared/.tavrin-lock");
    EXPECT_EQ(lock.state(), State::Unavailable);
    EXPECT_EQ(lock.problem(), Problem::OtherUsersFile);
    EXPECT_EQ(lock.why(), "shared/.tavrin-lock belongs to another user, in a folder that is not this user's");
}

TEST(FolderLock, AFolderThatCannotBeWrittenWithoutALockIsReadOnly)
{
    ScratchDir dir;
    std::optional<std::string> outcome = testing::in_read_only_folder(testing::utf8(dir.path()), [] {
        FolderLock lock;
        return std::string(lock.state() == State::Unavailable ? "unavailable" : "other")
               + (lock.problem() == Problem::ReadOnly ? " read-only" : " other");
    });
    if (!outcome)
        GTEST_SKIP() << "cannot make a folder read-only for this user here";
    EXPECT_EQ(*outcome, "unavailable read-only");
}

}  // namespace
}  // namespace tavrin
