// The owner-only files of the working folder: replaced whole and synced,
// grown by appending, never used when someone else could have put them there
// or read them, and the temporary copies a killed program leaves removed.
#include "files/private_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/scratch_dir.h"
#include "tests/support/unprivileged.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

const std::string kKept = ".tavrin-login";

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The kind of problem and the start of what() of a write, or "written".
template <typename Write>
std::string outcome_of(Write write)
{
    try {
        write();
        return "written";
    } catch (const PrivateFileError& e) {
        const char* kinds[] = {"read-only", "full", "not ours", "other"};
        return std::string(kinds[static_cast<int>(e.problem())]) + ": " + e.what();
    }
}

TEST(PrivateFiles, AreReplacedWholeOwnerOnlyWithNoCopyLeftBehind)
{
    ScratchDir dir;
    ::umask(022);
    write_private_file(kKept, "first", "the login state");
    write_private_file(kKept, "second", "the login state");
    EXPECT_EQ(read_private_file(kKept, 100), "second");
    struct stat info {};
    ASSERT_EQ(::stat(kKept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{kKept});
}

TEST(PrivateFiles, AppendingAddsToTheSameFileAndAFailedAppendLeavesItAsItWas)
{
    ScratchDir dir;
    write_private_file(kKept, "a\n", "the record");
    struct stat before {};
    ASSERT_EQ(::stat(kKept.c_str(), &before), 0);
    append_private_file(kKept, "b\n", "the record");
    append_private_file(kKept, "c\n", "the record");
    struct stat after {};
    ASSERT_EQ(::stat(kKept.c_str(), &after), 0);
    EXPECT_EQ(contents(kKept), "a\nb\nc\n");
    EXPECT_EQ(after.st_ino, before.st_ino);  // grown in place, never rewritten

    EXPECT_EQ(outcome_of([] { append_private_file("missing", "x", "the record"); }).substr(0, 7), "other: ");
    ASSERT_EQ(::chmod(kKept.c_str(), 0644), 0);
    EXPECT_EQ(outcome_of([] { append_private_file(kKept, "d\n", "the record"); }),
              "not ours: cannot append to the record: others may read or change it (mode 0644)");
    fs::create_symlink(kKept, "link");
    EXPECT_NE(outcome_of([] { append_private_file("link", "d\n", "the record"); }), "written");
    EXPECT_EQ(contents(kKept), "a\nb\nc\n");
}

struct Rights {
    const char* name;
    mode_t mode;
    bool other_owner;
    const char* reason;  // what standard error says, or nullptr when the file is used
};

void PrintTo(const Rights& r, std::ostream* os) { *os << r.name; }

class KeptFileRights : public ::testing::TestWithParam<Rights> {};

TEST_P(KeptFileRights, AFileOthersCouldHavePutThereOrReadIsNotUsed)
{
    const Rights& rights = GetParam();
    if (rights.other_owner && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    ScratchDir dir;
    dir.write(kKept, "state");
    ASSERT_EQ(::chmod(kKept.c_str(), rights.mode), 0);
    if (rights.other_owner) {
        ASSERT_EQ(::chown(kKept.c_str(), testing::kUnprivilegedId, testing::kUnprivilegedId), 0);
    }

    ::testing::internal::CaptureStderr();
    bool missing = true;
    std::optional<std::string> read = read_private_file(kKept, 100, &missing);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing);
    if (!rights.reason) {
        EXPECT_EQ(read, "state");
        EXPECT_EQ(err, "");
    } else {
        EXPECT_FALSE(read);
        EXPECT_EQ(err, "tavrin: .tavrin-login is not used: " + std::string(rights.reason) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, KeptFileRights,
    ::testing::Values(Rights{"owner_only", 0600, false, nullptr},
                      Rights{"owner_may_run_it", 0700, false, nullptr},
                      Rights{"readable_by_all", 0644, false, "others may read or change it (mode 0644)"},
                      Rights{"readable_by_the_group", 0640, false, "others may read or change it (mode 0640)"},
                      Rights{"writable_by_the_group", 0620, false, "others may read or change it (mode 0620)"},
                      Rights{"another_users", 0600, true, "it belongs to another user (uid 65534)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateFiles, APipeInTheFilesPlaceIsNoFileAndHoldsNothingUp)
{
    ScratchDir dir;
    ASSERT_EQ(::mkfifo(kKept.c_str(), 0600), 0);
    bool missing = true;
    EXPECT_FALSE(read_private_file(kKept, 100, &missing));
    EXPECT_FALSE(missing);
}

TEST(PrivateFiles, AFolderThatCannotBeWrittenSaysReadOnlyAndKeepsTheOldFile)
{
    ScratchDir dir;
    write_private_file(kKept, "old", "the login state");
    std::optional<std::string> outcome = testing::as_plain_user(dir.path(), [] {
        ::chmod(".", 0555);
        std::string result = outcome_of([] { write_private_file(kKept, "new", "the login state"); });
        ::chmod(".", 0700);
        return result;
    });
    if (!outcome)
        GTEST_SKIP() << "cannot run as a plain user here";
    EXPECT_EQ(*outcome, "read-only: cannot create the login state: Permission denied");
    EXPECT_EQ(contents(kKept), "old");
}

struct Leftover {
    const char* name;
    enum Kind { File, Link, Folder, OtherUsers } kind;
    bool removed;
};

TEST(LeftoverCopies, OnlyTheTemporaryFilesOfOursGo)
{
    const Leftover cases[] = {
        {".tavrin-login.Ab12Cd", Leftover::File, true},
        {".tavrin-login.zzzzzz", Leftover::File, true},
        {".tavrin-login", Leftover::File, false},
        {".tavrin-login.Ab12C", Leftover::File, false},
        {".tavrin-login.Ab12Cd7", Leftover::File, false},
        {".tavrin-login.Ab-2Cd", Leftover::File, false},
        {".tavrin-loginX.Ab12Cd", Leftover::File, false},
        {".tavrin-broadcast.Ab12Cd", Leftover::File, false},
        {".tavrin-login.Link12", Leftover::Link, false},
        {".tavrin-login.Fold12", Leftover::Folder, false},
        {".tavrin-login.Othr12", Leftover::OtherUsers, false},
    };
    ScratchDir dir;
    dir.write("target", "not ours to remove");
    std::set<std::string> kept = {"target"};
    for (const Leftover& c : cases) {
        switch (c.kind) {
        case Leftover::File: dir.write(c.name, "tokens"); break;
        case Leftover::Link: fs::create_symlink("target", c.name); break;
        case Leftover::Folder: fs::create_directory(c.name); break;
        case Leftover::OtherUsers:
            if (::geteuid() != 0)
                continue;  // only root can give a file to another user
            dir.write(c.name, "theirs");
            ASSERT_EQ(::chown(c.name, testing::kUnprivilegedId, testing::kUnprivilegedId), 0);
            break;
        }
        if (!c.removed)
            kept.insert(c.name);
    }
    EXPECT_EQ(remove_leftover_copies(kKept), 2u);
    EXPECT_EQ(names_in(dir.path()), kept);
    EXPECT_EQ(contents("target"), "not ours to remove");
}

TEST(LeftoverCopies, AreLookedForInTheFolderOfThePath)
{
    ScratchDir dir;
    fs::create_directory("sub");
    int fd = ::open("sub/.tavrin-broadcast.q1w2e3", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(remove_leftover_copies("sub/.tavrin-broadcast"), 1u);
    EXPECT_TRUE(fs::is_empty("sub"));
    EXPECT_EQ(remove_leftover_copies("nowhere/.tavrin-broadcast"), 0u);
}

}  // namespace
}  // namespace tavrin
