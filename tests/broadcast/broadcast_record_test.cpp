// The record of an unfinished broadcast on disk: recipients known by their
// names and counted, the text only as a digest, owner-only, and a corrupt
// file never in the way of a broadcast.
#include "broadcast/broadcast_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

const std::string kText = "周六聚餐。\n地点另行通知";
const RecipientKey kAlice{"Alice", "阿丽"};
const RecipientKey kTwin{"双胞胎", "小双"};

class BroadcastRecordFile : public ::testing::Test {
protected:
    std::string contents() const
    {
        std::ifstream in(dir_.path() / kBroadcastRecordFile);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    bool exists() const { return fs::exists(dir_.path() / kBroadcastRecordFile); }

    ScratchDir dir_;
    const std::string digest_ = text_digest(kText);
};

TEST_F(BroadcastRecordFile, KeepsWhomEachAudienceReachedCountedAcrossReadings)
{
    ::umask(022);
    {
        BroadcastRecord record;
        record.reached(BroadcastAudience::Friends, digest_, kAlice);
        record.reached(BroadcastAudience::Friends, digest_, kTwin);
        record.reached(BroadcastAudience::Friends, digest_, kTwin);
        record.reached(BroadcastAudience::GroupChats, digest_, {"饭团", ""});
    }
    struct stat info {};
    ASSERT_EQ(::stat(kBroadcastRecordFile, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    BroadcastRecord again;
    auto friends = again.unfinished(BroadcastAudience::Friends, digest_);
    ASSERT_TRUE(friends);
    EXPECT_EQ(friends->reached, (std::map<RecipientKey, size_t>{{kAlice, 1}, {kTwin, 2}}));
    auto groups = again.unfinished(BroadcastAudience::GroupChats, digest_);
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->reached, (std::map<RecipientKey, size_t>{{{"饭团", ""}, 1}}));
}

TEST_F(BroadcastRecordFile, HoldsADigestOfTheTextAndAnotherTextStartsAfresh)
{
    BroadcastRecord record;
    record.reached(BroadcastAudience::Friends, digest_, kAlice);
    EXPECT_EQ(contents().find("周六聚餐"), std::string::npos);
    EXPECT_NE(contents().find(digest_), std::string::npos);

    const std::string other = text_digest(kText + "！");
    EXPECT_NE(other, digest_);
    EXPECT_FALSE(BroadcastRecord().unfinished(BroadcastAudience::Friends, other));

    // The first send of the other text replaces the record of the first.
    record.reached(BroadcastAudience::Friends, other, kTwin);
    BroadcastRecord again;
    EXPECT_FALSE(again.unfinished(BroadcastAudience::Friends, digest_));
    EXPECT_EQ(again.unfinished(BroadcastAudience::Friends, other)->reached,
              (std::map<RecipientKey, size_t>{{kTwin, 1}}));
}

TEST_F(BroadcastRecordFile, AFinishedAudienceLeavesTheOtherAndTheLastTakesTheFileAlong)
{
    BroadcastRecord record;
    record.reached(BroadcastAudience::Friends, digest_, kAlice);
    record.reached(BroadcastAudience::GroupChats, digest_, {"饭团", ""});
    record.finished(BroadcastAudience::Friends);
    EXPECT_FALSE(BroadcastRecord().unfinished(BroadcastAudience::Friends, digest_));
    EXPECT_TRUE(BroadcastRecord().unfinished(BroadcastAudience::GroupChats, digest_));
    record.finished(BroadcastAudience::GroupChats);
    EXPECT_FALSE(exists());
}

TEST(RecipientKeys, AFriendByBothNamesAGroupByItsNickNameAndNeverByUserName)
{
    EXPECT_EQ(recipient_key(BroadcastAudience::Friends, {"@a1", "Alice", "阿丽"}), kAlice);
    EXPECT_EQ(recipient_key(BroadcastAudience::Friends, {"@other", "Alice", "阿丽"}), kAlice);
    EXPECT_NE(recipient_key(BroadcastAudience::Friends, {"@a1", "Alice", ""}), kAlice);
    EXPECT_EQ(recipient_key(BroadcastAudience::GroupChats, {"@@g", "饭团", "备注"}), (RecipientKey{"饭团", ""}));
}

struct Corrupt {
    const char* name;
    std::string bytes;
};

void PrintTo(const Corrupt& c, std::ostream* os) { *os << c.name; }

class CorruptRecord : public BroadcastRecordFile, public ::testing::WithParamInterface<Corrupt> {};

TEST_P(CorruptRecord, CountsAsNoneWithALineOnStandardErrorAndIsReplacedByTheNextSend)
{
    const std::string digest = text_digest(kText);
    std::string bytes = GetParam().bytes;
    for (size_t at; (at = bytes.find("DIGEST")) != std::string::npos;)
        bytes.replace(at, 6, digest);
    dir_.write(kBroadcastRecordFile, bytes);

    ::testing::internal::CaptureStderr();
    BroadcastRecord record;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(record.unfinished(BroadcastAudience::Friends, digest));
    EXPECT_FALSE(record.unfinished(BroadcastAudience::GroupChats, digest));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(kBroadcastRecordFile), std::string::npos) << err;

    record.reached(BroadcastAudience::Friends, digest, kAlice);
    ::testing::internal::CaptureStderr();
    BroadcastRecord again;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(again.unfinished(BroadcastAudience::Friends, digest));
}

INSTANTIATE_TEST_SUITE_P(
    Files, CorruptRecord,
    ::testing::Values(
        Corrupt{"empty", ""},
        Corrupt{"not_json", "\x01\x02 not a record"},
        Corrupt{"cut_short", R"({"format":1,"friends":{"text":"DIGEST","reached":[{"NickName":"Alice",)"},
        Corrupt{"another_format", R"({"format":2,"friends":{"text":"DIGEST","reached":[]}})"},
        Corrupt{"format_as_text", R"({"format":"1"})"},
        Corrupt{"unknown_audience", R"({"format":1,"everyone":{"text":"DIGEST","reached":[]}})"},
        Corrupt{"digest_not_hex", R"({"format":1,"friends":{"text":"not a digest","reached":[]}})"},
        Corrupt{"count_zero",
                R"({"format":1,"friends":{"text":"DIGEST","reached":[{"NickName":"A","RemarkName":"","count":0}]}})"},
        Corrupt{"count_negative",
                R"({"format":1,"friends":{"text":"DIGEST","reached":[{"NickName":"A","RemarkName":"","count":-1}]}})"},
        Corrupt{"name_missing", R"({"format":1,"friends":{"text":"DIGEST","reached":[{"NickName":"A","count":1}]}})"},
        Corrupt{"a_key_twice",
                R"({"format":1,"friends":{"text":"DIGEST","reached":[{"NickName":"A","RemarkName":"","count":1},)"
                R"({"NickName":"A","RemarkName":"","count":1}]}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BroadcastRecordFile, AMissingFileIsNoRecordAndNoNews)
{
    ::testing::internal::CaptureStderr();
    BroadcastRecord record;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(record.unfinished(BroadcastAudience::Friends, digest_));
    record.finished(BroadcastAudience::Friends);
    EXPECT_FALSE(exists());
}

}  // namespace
}  // namespace tavrin
