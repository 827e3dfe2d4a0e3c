// The kept login state on disk: owner-only, replaced whole, never trusted
// blindly.
#include "chat/web/kept_login_state.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/file_rights.h"
#include "tests/support/scratch_dir.h"

namespace tavrin::web {
namespace {

namespace fs = std::filesystem;

// Each test gets a scratch directory, and path_ names the state file inside it as UTF-8, the form
// the load and save functions take.
class KeptLoginStateFile : public ::testing::Test {
protected:
    void SetUp() override { path_ = tavrin::testing::utf8(dir_.path() / ".tavrin-login"); }

    // One full state with a session, including one cookie line in the seven-field jar format.
    static KeptLoginState sample()
    {
        return {"https://wx2.qq.com", "211722515", "sid+1", "@crypt_1", "qg%2B", "e123456789012345", "@me",
                {"wx2.qq.com\tFALSE\t/\tFALSE\t0\twxsid\tsid+1"}};
    }

    void write_raw(const std::string& text)
    {
        // Writes the given bytes as they are, bypassing save; binary mode avoids newline
        // translation, and the temporary stream closes at the end of the statement.
        std::ofstream(dir_.path() / ".tavrin-login", std::ios::binary) << text;
    }

    tavrin::testing::ScratchDir dir_;
    std::string path_;
};

TEST_F(KeptLoginStateFile, RoundTripsOwnerOnly)
{
    tavrin::testing::create_files_as_usual();
    save_kept_login_state(path_, sample());
    // The saved file must be readable and writable by its owner only.
    EXPECT_TRUE(tavrin::testing::is_owner_only(path_));
    auto loaded = load_kept_login_state(path_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sample());
}

TEST_F(KeptLoginStateFile, ReplacementIsWholeAndLeavesNoTemporaryFile)
{
    save_kept_login_state(path_, sample());
    // The file's identity before replacement, to compare after the second save.
    const std::string before = tavrin::testing::file_identity(path_);
    KeptLoginState next = sample();
    next.skey = "@crypt_2";
    save_kept_login_state(path_, next);
    // A rename puts a new file in place; rewriting in place would keep the inode.
    EXPECT_NE(tavrin::testing::file_identity(path_), before);
    EXPECT_EQ(load_kept_login_state(path_)->skey, "@crypt_2");
    // Only the state file remains in the directory: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(KeptLoginStateFile, FailedWriteKeepsThePreviousState)
{
    save_kept_login_state(path_, sample());
    KeptLoginState next = sample();
    next.skey = "@crypt_2";
    // A full disk.
    if (!tavrin::testing::with_files_limited_to(16, [&] {
            EXPECT_THROW(save_kept_login_state(path_, next), std::runtime_error);
        }))
        GTEST_SKIP() << "a full disk is not a case a test can make here";
    // The previous save is still intact and still the only file.
    EXPECT_EQ(load_kept_login_state(path_)->skey, "@crypt_1");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(KeptLoginStateFile, CorruptOrForeignFilesCountAsNone)
{
    EXPECT_FALSE(load_kept_login_state(path_));  // missing
    // Empty text, non-JSON, an empty object, an array, an object without the other fields, a
    // format of 2, a uin that is not all digits, a non-string cookie and a missing cookie list:
    // each must load as no state.
    for (const char* text : {"", "not json", "{}", "[1,2]", "{\"format\":1}", "\x00\xff\xfe",
                             R"({"format":2,"session_origin":"a","uin":"1","sid":"s","skey":"k","pass_ticket":"p","device_id":"d","user_name":"u","cookies":[]})",
                             R"({"format":1,"session_origin":"a","uin":"1x","sid":"s","skey":"k","pass_ticket":"p","device_id":"d","user_name":"u","cookies":[]})",
                             R"({"format":1,"session_origin":"a","uin":"1","sid":"s","skey":"k","pass_ticket":"p","device_id":"d","user_name":"u","cookies":[1]})",
                             R"({"format":1,"session_origin":"a","uin":"1","sid":"s","skey":"k","pass_ticket":"p","device_id":"d","user_name":"u"})"}) {
        write_raw(text);
        EXPECT_FALSE(load_kept_login_state(path_)) << text;
    }
    // A half-written file, as a crash in the middle would have left it
    // without the rename.
    save_kept_login_state(path_, sample());
    std::string whole;
    {
        std::ifstream in(path_);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Keeping only the first half of a valid file must also load as no state.
    write_raw(whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(load_kept_login_state(path_));
}

// Once the session ended, what a push login needs is kept without the
// session's tokens; a state that has one token without the other is not ours.
TEST_F(KeptLoginStateFile, AStateForAPushLoginOnlyRoundTrips)
{
    // without_session empties sid, skey, pass_ticket and user_name but keeps uin, cookies and
    // session_origin.
    const KeptLoginState push_only = sample().without_session();
    EXPECT_TRUE(push_only.sid.empty() && push_only.skey.empty() && push_only.pass_ticket.empty());
    EXPECT_TRUE(push_only.user_name.empty());
    EXPECT_EQ(push_only.uin, sample().uin);
    EXPECT_EQ(push_only.cookies, sample().cookies);
    EXPECT_EQ(push_only.session_origin, sample().session_origin);
    EXPECT_FALSE(push_only.has_session());
    EXPECT_TRUE(push_only.can_push());
    EXPECT_TRUE(sample().has_session());
    save_kept_login_state(path_, push_only);
    auto loaded = load_kept_login_state(path_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, push_only);

    KeptLoginState no_cookies = push_only;
    no_cookies.cookies.clear();
    // Without cookies a push login is not possible.
    EXPECT_FALSE(no_cookies.can_push());

    // A sid without skey or pass_ticket, and cookies without a uin: neither is a state save could
    // have written, so each loads as none.
    for (const char* text :
         {R"({"format":1,"session_origin":"a","uin":"1","sid":"s","skey":"","pass_ticket":"","device_id":"d","user_name":"","cookies":[]})",
          R"({"format":1,"session_origin":"a","uin":"","sid":"","skey":"","pass_ticket":"","device_id":"d","user_name":"","cookies":["x"]})"}) {
        write_raw(text);
        EXPECT_FALSE(load_kept_login_state(path_)) << text;
    }
}

TEST_F(KeptLoginStateFile, UnreadableOrDirectoryCountsAsNone)
{
    // A directory where the file should be loads as no state.
    fs::create_directories(dir_.path() / ".tavrin-login");
    EXPECT_FALSE(load_kept_login_state(path_));
    fs::remove(dir_.path() / ".tavrin-login");
    // A link to a good state elsewhere, where the system makes links.
    const std::string elsewhere = tavrin::testing::utf8(dir_.path() / "elsewhere");
    save_kept_login_state(elsewhere, sample());
    // Where links cannot be made, make_symbolic_link returns false and this check is skipped.
    if (tavrin::testing::make_symbolic_link(elsewhere, path_)) {
        EXPECT_FALSE(load_kept_login_state(path_));  // not followed
    }
}

TEST_F(KeptLoginStateFile, DeletionOfMissingStateIsQuiet)
{
    save_kept_login_state(path_, sample());
    delete_kept_login_state(path_);
    EXPECT_FALSE(fs::exists(path_));
    // Deleting again when the file is already gone must not throw.
    delete_kept_login_state(path_);
}

}  // namespace
}  // namespace tavrin::web
