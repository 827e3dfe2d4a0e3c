// The owner-only files of the working folder: replaced whole and owner-only
// from the first byte, grown by appending, never used when someone else could
// have put them there or read them, and the temporary copies a killed
// program leaves removed, and only those. The same cases on every platform;
// what a platform lacks (pipes, another owner a test may give) is skipped.
#include "files/private_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "files/native_file.h"
#include "tests/support/file_rights.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::Rights;
using testing::ScratchDir;

// The kept file's name, given relative to the working folder; the tests find it in dir.path(), so
// each ScratchDir is where these relative names land.
const std::string kKept = ".tavrin-login";

// Reads the bytes straight off the disk, past every check read_private_file makes, so a test can
// see what a refused or cut-back file holds; a file it cannot open gives an empty string.
std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Direct entries only, by file name in UTF-8, in a set: a test compares the whole listing at once,
// and a copy left beside the kept file shows as an extra name.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(testing::utf8(entry.path().filename()));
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
        // Indexed by the cast of problem(), so the labels must keep the order of FileProblem's
        // values.
        const char* kinds[] = {"read-only", "full", "not ours", "other"};
        return std::string(kinds[static_cast<int>(e.problem())]) + ": " + e.what();
    }
}

TEST(PrivateFiles, AreReplacedWholeOwnerOnlyWithNoCopyLeftBehind)
{
    ScratchDir dir;
    // The first write makes the file and the second replaces it, so the checks below see a
    // replacement, not a creation.
    write_private_file(kKept, "first", "the login state");
    write_private_file(kKept, "second", "the login state");
    EXPECT_EQ(read_private_file(kKept, 100), "second");
    EXPECT_TRUE(testing::is_owner_only(kKept));
    // Only the kept name is left: the temporary copy each write goes through is gone after both.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{kKept});
}

// Wide paths at every call: a working folder named in Chinese, with a space.
TEST(PrivateFiles, LiveInAFolderNamedInChineseWithSpaces)
{
    ScratchDir dir;
    // The library takes the name as UTF-8 bytes in a std::string; std::filesystem gets the u8
    // literal, which it reads as UTF-8 on every platform.
    const std::string folder = "工作 文件夹";
    fs::create_directory(fs::path(u8"工作 文件夹"));
    const std::string path = folder + "/" + kKept;
    write_private_file(path, "state", "the login state");
    // Replacing inside that folder, then appending, so the read checks both calls: "state\n" and
    // then "more\n" make "state\nmore\n".
    write_private_file(path, "state\n", "the login state");
    append_private_file(path, "more\n", "the login state");
    EXPECT_EQ(read_private_file(path, 100), "state\nmore\n");
    EXPECT_TRUE(testing::is_owner_only(path));
    EXPECT_EQ(names_in(fs::path(u8"工作 文件夹")), std::set<std::string>{kKept});
    // Removing by the same UTF-8 path must leave the folder with no entry at all, no copy either.
    remove_private_file(path, "the login state");
    EXPECT_TRUE(fs::is_empty(fs::path(u8"工作 文件夹")));
}

TEST(PrivateFiles, AppendingAddsToTheSameFileAndAFailedAppendLeavesItAsItWas)
{
    ScratchDir dir;
    write_private_file(kKept, "a\n", "the record");
    // The identity before the appends; matching it afterwards shows they grew this file rather
    // than putting a new one in its place.
    const std::string before = testing::file_identity(kKept);
    append_private_file(kKept, "b\n", "the record");
    append_private_file(kKept, "c\n", "the record");
    EXPECT_EQ(contents(kKept), "a\nb\nc\n");
    EXPECT_EQ(testing::file_identity(kKept), before);  // grown in place, never rewritten

    try {
        append_private_file("missing", "x", "the record");
        ADD_FAILURE() << "appended to a missing file";
    } catch (const PrivateFileError& e) {
        // A missing file is told by missing(), while its problem stays Other, not read-only, full
        // or not ours.
        EXPECT_TRUE(e.missing());
        EXPECT_EQ(e.problem(), FileProblem::Other);
    }
    // Where the system keeps such rights, give_rights returns the reason the library is expected
    // to give, and the append is refused as not ours with that reason.
    if (const std::optional<std::string> open_to_all = testing::give_rights(kKept, Rights::ReadableByAll)) {
        EXPECT_EQ(outcome_of([] { append_private_file(kKept, "d\n", "the record"); }),
                  "not ours: cannot append to the record: " + *open_to_all);
    }
    // Owner-only again, so the link check and the last read act on a file the library accepts.
    testing::give_rights(kKept, Rights::OwnerOnly);
    if (testing::make_symbolic_link(kKept, "link")) {
        // Appending through a link to the kept file must not succeed; the wording of the refusal
        // is left open.
        EXPECT_NE(outcome_of([] { append_private_file("link", "d\n", "the record"); }), "written");
    }
    // Neither refused append changed a byte.
    EXPECT_EQ(contents(kKept), "a\nb\nc\n");
}

// What taking back an append stands on: the file cut back to its size.
TEST(PrivateFiles, AnAppendCutBackHoldsWhatItHeldBefore)
{
    ScratchDir dir;
    write_private_file(kKept, "a\n", "the record");
    native::File file;
    // Opened through the native calls alone, to try the cut-back step by itself.
    ASSERT_EQ(native::open_to_write(kKept, file), 0);
    ASSERT_EQ(native::append_all(file, "half a li"), 0);
    // Cut back to the two bytes of "a\n", dropping the nine of "half a li"; the next append must
    // land at the new end, giving "a\nb\n".
    ASSERT_EQ(native::truncate(file, 2), 0);
    ASSERT_EQ(native::append_all(file, "b\n"), 0);
    ASSERT_EQ(file.close(), 0);
    EXPECT_EQ(contents(kKept), "a\nb\n");
}

// A rights case: the rights given to the kept file, and whether it is then handed to another user,
// which sets the reason expected.
struct RightsCase {
    const char* name;
    Rights rights;
    bool other_owner;
};

void PrintTo(const RightsCase& r, std::ostream* os) { *os << r.name; }

class KeptFileRights : public ::testing::TestWithParam<RightsCase> {};

TEST_P(KeptFileRights, AFileOthersCouldHavePutThereOrReadIsNotUsed)
{
    const RightsCase& c = GetParam();
    ScratchDir dir;
    dir.write(kKept, "state");
    // No value: the system cannot keep these rights. A value: the reason the read should print,
    // empty where the library should accept the file.
    std::optional<std::string> given = testing::give_rights(kKept, c.rights);
    if (!given)
        GTEST_SKIP() << "this system does not keep such rights";
    std::string reason = *given;
    // Handing the file to another user gives its own reason, which replaces the one for the
    // rights.
    if (c.other_owner) {
        std::optional<std::string> theirs = testing::give_to_another_user(kKept);
        if (!theirs)
            GTEST_SKIP() << "this system does not let a test give a file to another user";
        reason = *theirs;
    }

    ::testing::internal::CaptureStderr();
    // Starting values opposite to those expected, so the checks prove read_private_file set both.
    bool missing = true;
    bool refused = false;
    std::optional<std::string> read = read_private_file(kKept, 100, &missing, &refused);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing);
    if (reason.empty()) {
        EXPECT_EQ(read, "state");
        EXPECT_FALSE(refused);
        EXPECT_EQ(err, "");
    } else {
        EXPECT_FALSE(read);
        EXPECT_TRUE(refused);
        // The refusal names the file and the reason on standard error, and the read gives nothing
        // though the file is there.
        EXPECT_EQ(err, "tavrin: .tavrin-login is not used: " + reason + "\n");
        // The next write puts a file of ours in its place.
        write_private_file(kKept, "ours", "the login state");
        EXPECT_EQ(read_private_file(kKept, 100), "ours");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, KeptFileRights,
                         ::testing::Values(RightsCase{"owner_only", Rights::OwnerOnly, false},
                                           RightsCase{"owner_may_run_it", Rights::OwnerMayRun, false},
                                           RightsCase{"readable_by_all", Rights::ReadableByAll, false},
                                           RightsCase{"readable_by_the_group", Rights::ReadableByTheGroup, false},
                                           RightsCase{"writable_by_the_group", Rights::WritableByTheGroup, false},
                                           RightsCase{"another_users", Rights::OwnerOnly, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateFiles, APipeInTheFilesPlaceIsNoFileAndHoldsNothingUp)
{
    ScratchDir dir;
    // A read that blocked on the pipe would hang this test rather than fail it, so returning at
    // all is part of the check.
    if (!testing::make_pipe(kKept))
        GTEST_SKIP() << "no pipes in this file system";
    // Set true first, so false afterwards shows the pipe counted as present, though not as a file
    // to use.
    bool missing = true;
    EXPECT_FALSE(read_private_file(kKept, 100, &missing));
    EXPECT_FALSE(missing);
}

TEST(PrivateFiles, AFolderThatCannotBeWrittenSaysReadOnlyAndKeepsTheOldFile)
{
    ScratchDir dir;
    write_private_file(kKept, "old", "the login state");
    // Runs the write while the folder cannot be written, with no value where this user cannot make
    // it so; the write fails at creating its copy, before the kept file is touched.
    std::optional<std::string> outcome = testing::in_read_only_folder(testing::utf8(dir.path()), [] {
        return outcome_of([] { write_private_file(kKept, "new", "the login state"); });
    });
    if (!outcome)
        GTEST_SKIP() << "cannot make a folder read-only for this user here";
    EXPECT_EQ(*outcome, "read-only: cannot create the login state: Permission denied");
    EXPECT_EQ(contents(kKept), "old");
}

// The program killed between writing the copy and putting it in place: the
// kept file is whole as it was, and the copy goes at the next start.
TEST(LeftoverCopies, ACrashBetweenWriteAndRenameLeavesTheOldFileAndACopyThatGoes)
{
    ScratchDir dir;
    write_private_file(kKept, "old", "the login state");
    // The copy's name as a write would make it, so the leftover matches what
    // remove_leftover_copies looks for.
    const std::string copy = temporary_copy_name(kKept);
    dir.write(copy, "new tokens, half wri");
    // Owner-only, like a copy the program itself would leave.
    testing::give_rights(copy, Rights::OwnerOnly);
    // Reading ignores the half-written copy and gives the old content.
    EXPECT_EQ(read_private_file(kKept, 100), "old");
    EXPECT_EQ(remove_leftover_copies(kKept), 1u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{kKept});
}

struct Leftover {
    const char* name;
    enum Kind { File, Link, Folder, OtherUsers } kind;
    bool removed;
};

TEST(LeftoverCopies, OnlyTheMarkedCopiesOfOursGoNeverAPersonsOwnFile)
{
    // Only plain files named as the kept name, ".tavrin-temp-" and six letters or digits are
    // removed; a suffix of five or seven characters or with a dash, another kept name, a link, a
    // folder or another user's file stays.
    const Leftover cases[] = {
        {".tavrin-login.tavrin-temp-Ab12Cd", Leftover::File, true},
        {".tavrin-login.tavrin-temp-zzzzzz", Leftover::File, true},
        {".tavrin-login", Leftover::File, false},
        // A person's own files beside the kept one, whatever they look like.
        {".tavrin-login.backup", Leftover::File, false},
        {".tavrin-login.Ab12Cd", Leftover::File, false},
        {".tavrin-login.tavrin-temp-Ab12C", Leftover::File, false},
        {".tavrin-login.tavrin-temp-Ab12Cd7", Leftover::File, false},
        {".tavrin-login.tavrin-temp-Ab-2Cd", Leftover::File, false},
        {".tavrin-loginX.tavrin-temp-Ab12Cd", Leftover::File, false},
        {".tavrin-broadcast.tavrin-temp-Ab12Cd", Leftover::File, false},
        {".tavrin-login.tavrin-temp-Link12", Leftover::Link, false},
        {".tavrin-login.tavrin-temp-Fold12", Leftover::Folder, false},
        {".tavrin-login.tavrin-temp-Othr12", Leftover::OtherUsers, false},
    };
    ScratchDir dir;
    // What the link case points at; its unchanged content shows the removal did not follow the
    // link.
    dir.write("target", "not ours to remove");
    std::set<std::string> kept = {"target"};
    for (const Leftover& c : cases) {
        switch (c.kind) {
        case Leftover::File: dir.write(c.name, "tokens"); break;
        case Leftover::Link:
            // With no links here the case is skipped, and its name is not expected in the listing
            // either.
            if (!testing::make_symbolic_link("target", c.name))
                continue;
            break;
        case Leftover::Folder: fs::create_directory(c.name); break;
        case Leftover::OtherUsers:
            dir.write(c.name, "theirs");
            if (!testing::give_to_another_user(c.name))
                fs::remove(c.name);  // not a case this system lets a test make
            break;
        }
        // symlink_status looks at a link itself, not its target, so a link counts as present; only
        // names expected to stay that were actually made go into the expected listing.
        if (!c.removed && fs::exists(fs::symlink_status(c.name)))
            kept.insert(c.name);
    }
    // The two plain files with six-character marks.
    EXPECT_EQ(remove_leftover_copies(kKept), 2u);
    EXPECT_EQ(names_in(dir.path()), kept);
    EXPECT_EQ(contents("target"), "not ours to remove");
}

TEST(LeftoverCopies, AreLookedForInTheFolderOfThePath)
{
    ScratchDir dir;
    fs::create_directory("sub");
    // The copy's name keeps the folder part of the path, so the copy sits beside the file it
    // copies.
    const std::string copy = temporary_copy_name("sub/.tavrin-broadcast");
    dir.write(copy, "");
    EXPECT_EQ(copy.rfind("sub/.tavrin-broadcast.tavrin-temp-", 0), 0u) << copy;
    EXPECT_EQ(remove_leftover_copies("sub/.tavrin-broadcast"), 1u);
    EXPECT_TRUE(fs::is_empty("sub"));
    // A folder that does not exist gives no copies, not an error.
    EXPECT_EQ(remove_leftover_copies("nowhere/.tavrin-broadcast"), 0u);
}

}  // namespace
}  // namespace tavrin
