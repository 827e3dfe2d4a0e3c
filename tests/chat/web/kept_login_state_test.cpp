// The kept login state on disk: owner-only, replaced whole, never trusted
// blindly.
#include "chat/web/kept_login_state.h"

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::web {
namespace {

namespace fs = std::filesystem;

class KeptLoginStateFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("tavrin-kept-" + std::to_string(::getpid()) + "-"
                                            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / ".tavrin-login").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    static KeptLoginState sample()
    {
        return {"https://wx2.qq.com", "211722515", "sid+1", "@crypt_1", "qg%2B", "e123456789012345", "@me",
                {"wx2.qq.com\tFALSE\t/\tFALSE\t0\twxsid\tsid+1"}};
    }

    void write_raw(const std::string& text)
    {
        std::ofstream(path_) << text;
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(KeptLoginStateFile, RoundTripsOwnerOnly)
{
    ::umask(022);
    save_kept_login_state(path_, sample());
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto loaded = load_kept_login_state(path_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sample());
}

TEST_F(KeptLoginStateFile, ReplacementIsWholeAndLeavesNoTemporaryFile)
{
    save_kept_login_state(path_, sample());
    struct stat before {};
    ::stat(path_.c_str(), &before);
    KeptLoginState next = sample();
    next.skey = "@crypt_2";
    save_kept_login_state(path_, next);
    struct stat after {};
    ::stat(path_.c_str(), &after);
    // A rename puts a new file in place; rewriting in place would keep the inode.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(load_kept_login_state(path_)->skey, "@crypt_2");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(KeptLoginStateFile, FailedWriteKeepsThePreviousState)
{
    save_kept_login_state(path_, sample());
    KeptLoginState next = sample();
    next.skey = "@crypt_2";
    // A full disk, made by a file-size limit (which holds for root too).
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    EXPECT_THROW(save_kept_login_state(path_, next), std::runtime_error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(load_kept_login_state(path_)->skey, "@crypt_1");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(KeptLoginStateFile, CorruptOrForeignFilesCountAsNone)
{
    EXPECT_FALSE(load_kept_login_state(path_));  // missing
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
    write_raw(whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(load_kept_login_state(path_));
}

// Once the session ended, what a push login needs is kept without the
// session's tokens; a state that has one token without the other is not ours.
TEST_F(KeptLoginStateFile, AStateForAPushLoginOnlyRoundTrips)
{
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
    EXPECT_FALSE(no_cookies.can_push());

    for (const char* text :
         {R"({"format":1,"session_origin":"a","uin":"1","sid":"s","skey":"","pass_ticket":"","device_id":"d","user_name":"","cookies":[]})",
          R"({"format":1,"session_origin":"a","uin":"","sid":"","skey":"","pass_ticket":"","device_id":"d","user_name":"","cookies":["x"]})"}) {
        write_raw(text);
        EXPECT_FALSE(load_kept_login_state(path_)) << text;
    }
}

TEST_F(KeptLoginStateFile, UnreadableOrDirectoryCountsAsNone)
{
    fs::create_directories(path_);
    EXPECT_FALSE(load_kept_login_state(path_));
    fs::remove(path_);
    fs::create_symlink("/etc/hostname", path_);
    EXPECT_FALSE(load_kept_login_state(path_));  // not followed
}

TEST_F(KeptLoginStateFile, DeletionOfMissingStateIsQuiet)
{
    save_kept_login_state(path_, sample());
    delete_kept_login_state(path_);
    EXPECT_FALSE(fs::exists(path_));
    delete_kept_login_state(path_);
}

}  // namespace
}  // namespace tavrin::web
