// A broadcast against what surrounds it: a folder where its record cannot be
// kept, a system with no thread to spare, names that carry terminal controls.
#include "broadcast/broadcast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "broadcast/broadcast_record.h"
#include "broadcast/message_file.h"
#include "tests/broadcast/broadcast_window_fixture.h"
#include "tests/support/file_rights.h"
#include "tests/support/no_threads.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

const std::string kFsxx = "大家好";
const std::vector<Contact> kFour = {
    {"@self", "我自己", ""}, {"@a1", "Alice", "阿丽"}, {"@b2", "Bob", "老鲍"}, {"@c3", "Cleo", ""}};

class Surroundings : public testing::BroadcastWindowTest {
protected:
    void SetUp() override
    {
        BroadcastWindowTest::SetUp();
        dir_.write(kMessageFile, kFsxx);
        testing::give_rights(kMessageFile, testing::Rights::ReadableByAll);
        cut_pauses_short(true);  // the half seconds are not what is tested here
    }

    // The log lines that are not a recipient's own.
    std::vector<std::string> notices() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : seen())
            if (line.rfind("\n ", 0) == 0)
                lines.push_back(line);
        return lines;
    }
};

TEST_F(Surroundings, ARecordThatCannotBeWrittenIsToldOnceAndTheBroadcastGoesOn)
{
    client_.friends = kFour;
    // A folder in the record's place: no file can be put there.
    std::filesystem::create_directory(kBroadcastRecordFile);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    broadcast(BroadcastAudience::Friends);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(client_.calls_of("send_text").size(), 3u);
    EXPECT_EQ(notices(), (std::vector<std::string>{"\n 遍发好友", "\n 无法保存遍发进度：无法写入文件",
                                                   "\n 遍发好友结束：已发送 3/3"}));
    EXPECT_NE(err.find("the broadcast record"), std::string::npos) << err;
}

TEST_F(Surroundings, InAReadOnlyFolderTheLogSaysSoOnce)
{
    client_.friends = kFour;
    std::optional<std::string> outcome = testing::in_read_only_folder(testing::utf8(dir_.path()), [this] {
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        broadcast(BroadcastAudience::Friends);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        std::string lines;
        for (const std::string& line : notices())
            lines += line;
        return lines + "|" + std::to_string(client_.calls_of("send_text").size());
    });
    if (!outcome)
        GTEST_SKIP() << "cannot make a read-only folder here";
    EXPECT_EQ(*outcome, "\n 遍发好友\n 无法保存遍发进度：文件夹只读\n 遍发好友结束：已发送 3/3|3");
}

TEST_F(Surroundings, ABroadcastWithNoThreadToRunOnLeavesTheButtonsUsable)
{
    if (!testing::NoThreadsToSpare::holds())
        GTEST_SKIP() << "threads start here however large their stack";
    client_.friends = kFour;
    bool started = true;
    ::testing::internal::CaptureStderr();
    {
        testing::NoThreadsToSpare none;
        started = start_broadcast(BroadcastAudience::GroupChats);
    }
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("command failed"), std::string::npos);
    EXPECT_FALSE(started);
    EXPECT_EQ(seen(), (std::vector<std::string>{"disabled", "enabled", "\n 遍发群失败：系统资源不足，无法启动"}));
    EXPECT_TRUE(client_.calls().empty());

    // Once threads can be had again, the next click broadcasts.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(start_broadcast(BroadcastAudience::Friends));
    EXPECT_TRUE(client_.wait_for("send_text", 3));
    EXPECT_TRUE(stop_broadcast(5s));
    ::testing::internal::GetCapturedStdout();
}

TEST_F(Surroundings, TheTraceShowsTheControlsInNamesEscaped)
{
    client_.friends = {{"@self", "我", ""}, {"@x\x1b]0;pwned\x07", "Eve\x1b[2J\xc2\x9b" "6n", "备\r注\x7f"}};
    ::testing::internal::CaptureStdout();
    broadcast(BroadcastAudience::Friends);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "1\n\n\n0:发送给:备\\u000d注\\u007f\nEve\\u001b[2J\\u009b6n:@x\\u001b]0;pwned\\u0007\n\n\n");
    // The log shows what it shows; only the terminal's trace is escaped.
    EXPECT_EQ(seen()[2], "\nEve\x1b[2J\xc2\x9b" "6n:@x\x1b]0;pwned\x07");
}

}  // namespace
}  // namespace tavrin
