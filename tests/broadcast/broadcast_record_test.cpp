// The record of an unfinished broadcast on disk: recipients known by their
// names and counted, the text only as a digest, owner-only, and a corrupt
// file never in the way of a broadcast.
#include "broadcast/broadcast_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/private_file.h"
#include "tests/support/file_rights.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

using testing::Rights;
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
    // Runs a whole BroadcastRecord lifetime in one expression, which leaves a file holding one
    // Friends line for Alice under digest_; tests then change that file's rights or folder.
    void record_of_alice() const { BroadcastRecord().reached(BroadcastAudience::Friends, digest_, kAlice); }

    ScratchDir dir_;
    // Declared after dir_, so it is set after the scratch directory exists; it is the digest every
    // test records under unless it builds another one.
    const std::string digest_ = text_digest(kText);
};

// The two reaches of kTwin stand for two friends who share both names: they share one key, so the
// map counts 2 for it instead of holding two entries.
TEST_F(BroadcastRecordFile, KeepsWhomEachAudienceReachedCountedAcrossReadings)
{
    testing::create_files_as_usual();
    {
        BroadcastRecord record;
        record.reached(BroadcastAudience::Friends, digest_, kAlice);
        record.reached(BroadcastAudience::Friends, digest_, kTwin);
        record.reached(BroadcastAudience::Friends, digest_, kTwin);
        record.reached(BroadcastAudience::GroupChats, digest_, {"饭团", ""});
    }
    EXPECT_TRUE(testing::is_owner_only(kBroadcastRecordFile));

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
    // Only the digest may reach the disk: the text, with its line break and CJK characters, must
    // not appear in any form.
    EXPECT_EQ(contents().find("周六聚餐"), std::string::npos);
    EXPECT_NE(contents().find(digest_), std::string::npos);

    const std::string other = text_digest(kText + "！");
    EXPECT_NE(other, digest_);
    // A fresh reading finds nothing under the other digest, because the file still holds only
    // lines for digest_.
    EXPECT_FALSE(BroadcastRecord().unfinished(BroadcastAudience::Friends, other));

    // The first send of the other text replaces the record of the first.
    record.reached(BroadcastAudience::Friends, other, kTwin);
    // Read again by a new instance, the record has only the other text's Twin; Alice, reached with
    // the first text, is gone.
    BroadcastRecord again;
    EXPECT_FALSE(again.unfinished(BroadcastAudience::Friends, digest_));
    EXPECT_EQ(again.unfinished(BroadcastAudience::Friends, other)->reached,
              (std::map<RecipientKey, size_t>{{kTwin, 1}}));
}

// Finishing Friends leaves the GroupChats entry readable; finishing the last unfinished audience
// removes the file, which exists() then shows.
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
    // A friend's key is (NickName, RemarkName) alone: a different user name still gives kAlice,
    // while an empty remark name gives another key.
    EXPECT_EQ(recipient_key(BroadcastAudience::Friends, {"@a1", "Alice", "阿丽"}), kAlice);
    EXPECT_EQ(recipient_key(BroadcastAudience::Friends, {"@other", "Alice", "阿丽"}), kAlice);
    EXPECT_NE(recipient_key(BroadcastAudience::Friends, {"@a1", "Alice", ""}), kAlice);
    // For a group the remark is dropped whenever a NickName is present, so the account's remark
    // cannot split one group into two keys.
    EXPECT_EQ(recipient_key(BroadcastAudience::GroupChats, {"@@g", "饭团", "备注"}), (RecipientKey{"饭团", ""}));
    // A group nobody named is known by the account's remark for it, where it has one.
    EXPECT_EQ(recipient_key(BroadcastAudience::GroupChats, {"@@g", "", "备注"}), (RecipientKey{"", "备注"}));
    // With both names empty the key is nameless, and recipients_reached below never matches such a
    // key by names.
    EXPECT_TRUE(recipient_key(BroadcastAudience::GroupChats, {"@@g", "", ""}).nameless());
}

TEST_F(BroadcastRecordFile, KeepsTheUserNamesOfThoseReachedBesideTheirNamesAndReadsLinesWithoutThem)
{
    {
        BroadcastRecord record;
        record.reached(BroadcastAudience::Friends, digest_, kAlice, "@a1");
        record.reached(BroadcastAudience::Friends, digest_, kTwin, "@t1");
        record.reached(BroadcastAudience::Friends, digest_, kTwin);
    }
    // As a record of an earlier version has them: names and counts only.
    std::string old_line = "{\"audience\":\"groups\",\"text\":\"" + digest_ +
                           "\",\"NickName\":\"饭团\",\"RemarkName\":\"\",\"count\":2}\n";
    // Appends a line in the older shape, with names and a count but no user name, to the file just
    // written, so one reading must take both shapes.
    std::ofstream(dir_.path() / kBroadcastRecordFile, std::ios::app) << old_line;

    // The first pass reads the mixed file and writes it back compact. The second pass reads that
    // compacted file and must find the same counts and user names.
    for (int reading = 0; reading < 2; ++reading) {  // as written, then compacted
        BroadcastRecord record;
        auto friends = record.unfinished(BroadcastAudience::Friends, digest_);
        ASSERT_TRUE(friends);
        EXPECT_EQ(friends->reached, (std::map<RecipientKey, size_t>{{kAlice, 1}, {kTwin, 2}}));
        // The third reach of kTwin passed no user name: it adds to the count but leaves the
        // earlier "@t1" entry as it was.
        EXPECT_EQ(friends->user_names, (std::map<std::string, RecipientKey>{{"@a1", kAlice}, {"@t1", kTwin}}));
        auto groups = record.unfinished(BroadcastAudience::GroupChats, digest_);
        ASSERT_TRUE(groups);
        EXPECT_EQ(groups->reached, (std::map<RecipientKey, size_t>{{{"饭团", ""}, 2}}));
        EXPECT_TRUE(groups->user_names.empty());
    }
}

TEST(RecipientsReached, ByUserNameFirstThenByTheNamesLeftAndNeverByNoName)
{
    BroadcastProgress progress;
    progress.reached = {{kAlice, 1}, {kTwin, 1}, {{"", ""}, 1}};
    progress.user_names = {{"@a1", kAlice}, {"@@u1", {"", ""}}};
    const std::vector<Contact> list = {
        {"@self", "我", ""},
        {"@c3", "Alice", "阿丽"},      // took Alice's names: she is known by her user name, renamed
        {"@a1", "Alicia", "丽丽"},
        {"@t9", "双胞胎", "小双"},     // reached before a new login, known by names
        {"@@u2", "", ""},              // no names: only its user name could tell
        {"@@u1", "", ""},
    };
    // Traced: "@self" was never reached, so false. "@c3" has Alice's names, but Alice is known by
    // "@a1", so false. "@a1" matches by user name though renamed, so true. "@t9" matches kTwin by
    // names, so true. "@@u2" has no names and no stored user name, so false. "@@u1" matches its
    // stored user name, so true.
    EXPECT_EQ(recipients_reached(BroadcastAudience::Friends, progress, list),
              (std::vector<bool>{false, false, true, true, false, true}));
}

struct Corrupt {
    const char* name;
    std::string bytes;
};

void PrintTo(const Corrupt& c, std::ostream* os) { *os << c.name; }

// Takes the fixture as its base, so each corrupt case runs in its own scratch directory with
// digest_ at hand.
class CorruptRecord : public BroadcastRecordFile, public ::testing::WithParamInterface<Corrupt> {};

TEST_P(CorruptRecord, CountsAsNoneWithALineOnStandardErrorAndIsReplacedByTheNextSend)
{
    const std::string digest = text_digest(kText);
    std::string bytes = GetParam().bytes;
    // Swaps each six-character "DIGEST" placeholder for the real digest, so that in every case
    // except digest_not_hex only the flaw the case is named for is wrong.
    for (size_t at; (at = bytes.find("DIGEST")) != std::string::npos;)
        bytes.replace(at, 6, digest);
    dir_.write(kBroadcastRecordFile, bytes);
    // Owner-only rights rule the file's rights out, so the rejection can only come from its
    // content.
    testing::give_rights(kBroadcastRecordFile, Rights::OwnerOnly);  // a file of ours, only its content is wrong

    ::testing::internal::CaptureStderr();
    BroadcastRecord record;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(record.unfinished(BroadcastAudience::Friends, digest));
    EXPECT_FALSE(record.unfinished(BroadcastAudience::GroupChats, digest));
    // Exactly one line on standard error, and it names the file, whatever the flaw.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(kBroadcastRecordFile), std::string::npos) << err;

    // The next send must replace the corrupt file. A new reading then prints nothing and finds
    // Alice.
    record.reached(BroadcastAudience::Friends, digest, kAlice);
    ::testing::internal::CaptureStderr();
    BroadcastRecord again;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(again.unfinished(BroadcastAudience::Friends, digest));
}

// Every case except empty and not_json uses the whole-file shape. another_format pairs format 2
// with that shape, format_as_text gives the format as a string, and a_key_twice lists the same
// names twice in one audience.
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

TEST_F(BroadcastRecordFile, GrowsByALineForEachRecipientInTheSameFile)
{
    BroadcastRecord record;
    record.reached(BroadcastAudience::Friends, digest_, kAlice);
    const std::string first = testing::file_identity(kBroadcastRecordFile);
    std::string before = contents();
    // Two hundred distinct recipients, each checked right away: the old bytes stay a prefix of the
    // file and exactly one newline is added. So appending never rewrites the file, however long it
    // grows.
    for (int i = 0; i < 200; ++i) {
        record.reached(BroadcastAudience::Friends, digest_, {"友" + std::to_string(i), ""});
        const std::string now = contents();
        // What was there stays as it was; exactly one line more, whatever the
        // record holds already.
        ASSERT_EQ(now.compare(0, before.size(), before), 0);
        ASSERT_EQ(std::count(now.begin() + before.size(), now.end(), '\n'), 1);
        before = now;
    }
    // The same file identity after 201 reaches means the lines went into the file in place rather
    // than into a replacement.
    EXPECT_EQ(testing::file_identity(kBroadcastRecordFile), first);
    EXPECT_TRUE(testing::is_owner_only(kBroadcastRecordFile));
    // 201 is Alice plus the 200 recipients the loop added.
    EXPECT_EQ(BroadcastRecord().unfinished(BroadcastAudience::Friends, digest_)->reached.size(), 201u);
}

// A record as it may be found on the disk, what reading it makes of it, and
// the compact file it is then written back as.
struct Found {
    const char* name;
    std::string bytes;
    std::map<RecipientKey, size_t> friends;
    std::map<RecipientKey, size_t> groups;
    // The exact bytes the file must hold after one reading, with the DIGEST placeholders replaced.
    std::string compacted;
    // How many lines the reading skipped. When it is not zero, standard error must contain that
    // number followed by " line"; when it is zero, standard error must be empty.
    int lines_left_out;
};

void PrintTo(const Found& f, std::ostream* os) { *os << f.name; }

// The same placeholder swap as in CorruptRecord, returning a new string so the shared constants
// stay unchanged.
std::string with_digest(std::string text, const std::string& digest)
{
    for (size_t at; (at = text.find("DIGEST")) != std::string::npos;)
        text.replace(at, 6, digest);
    return text;
}

// The format 2 header. Each line after it records one reach of one audience under one digest, with
// the count that line adds.
const std::string kHeader = "{\"format\":2}\n";
const std::string kAliceLine =
    "{\"audience\":\"friends\",\"text\":\"DIGEST\",\"NickName\":\"Alice\",\"RemarkName\":\"阿丽\",\"count\":1}\n";
const std::string kTwinLine =
    "{\"audience\":\"friends\",\"text\":\"DIGEST\",\"NickName\":\"双胞胎\",\"RemarkName\":\"小双\",\"count\":1}\n";
// The compact form of two kTwinLine lines: compaction adds their counts into one line with count
// 2.
const std::string kTwinsLine =
    "{\"audience\":\"friends\",\"text\":\"DIGEST\",\"NickName\":\"双胞胎\",\"RemarkName\":\"小双\",\"count\":2}\n";
const std::string kGroupLine =
    "{\"audience\":\"groups\",\"text\":\"DIGEST\",\"NickName\":\"饭团\",\"RemarkName\":\"\",\"count\":1}\n";
// A well-formed line whose digest differs from digest_: 64 times 'a' instead of a real digest.
const std::string kOtherTextLine =
    "{\"audience\":\"friends\",\"text\":\"" + std::string(64, 'a') + "\",\"NickName\":\"Bob\",\"RemarkName\":\"\",\"count\":1}\n";

class FoundRecord : public BroadcastRecordFile, public ::testing::WithParamInterface<Found> {};

TEST_P(FoundRecord, ReadsAsItsLinesSayAndIsWrittenBackCompact)
{
    const Found& found = GetParam();
    dir_.write(kBroadcastRecordFile, with_digest(found.bytes, digest_));
    testing::give_rights(kBroadcastRecordFile, Rights::OwnerOnly);
    const std::string before = testing::file_identity(kBroadcastRecordFile);

    ::testing::internal::CaptureStderr();
    BroadcastRecord record;
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto reached = [&](BroadcastAudience audience) {
        auto progress = record.unfinished(audience, digest_);
        return progress ? progress->reached : std::map<RecipientKey, size_t>{};
    };
    EXPECT_EQ(reached(BroadcastAudience::Friends), found.friends);
    EXPECT_EQ(reached(BroadcastAudience::GroupChats), found.groups);
    EXPECT_EQ(contents(), with_digest(found.compacted, digest_));
    if (found.lines_left_out == 0)
        EXPECT_EQ(err, "");
    else
        EXPECT_NE(err.find(std::to_string(found.lines_left_out) + " line"), std::string::npos) << err;
    // A compact record is left alone; any other is replaced whole.
    EXPECT_EQ(testing::file_identity(kBroadcastRecordFile) == before, found.bytes == found.compacted);

    // Lines added after the reading come on top of what it found.
    record.reached(BroadcastAudience::GroupChats, digest_, {"饭团", ""});
    // The expected groups are what the reading found plus one for the reach just appended, so
    // found.groups itself stays untouched.
    std::map<RecipientKey, size_t> groups = found.groups;
    ++groups[{"饭团", ""}];
    EXPECT_EQ(BroadcastRecord().unfinished(BroadcastAudience::GroupChats, digest_)->reached, groups);
}

// In a_line_that_cannot_be_read, only the unknown audience line counts as left out; the empty line
// after it is not counted. In another_text_last, the later line for another text drops Alice, so
// digest_ is not unfinished at all.
INSTANTIATE_TEST_SUITE_P(
    Files, FoundRecord,
    ::testing::Values(
        Found{"compact", kHeader + kAliceLine + kTwinsLine, {{kAlice, 1}, {kTwin, 2}}, {},
              kHeader + kAliceLine + kTwinsLine, 0},
        Found{"appended", kHeader + kTwinLine + kGroupLine + kAliceLine + kTwinLine,
              {{kAlice, 1}, {kTwin, 2}}, {{{"饭团", ""}, 1}}, kHeader + kAliceLine + kTwinsLine + kGroupLine, 0},
        // A crash while the last line was written costs that line only.
        Found{"last_line_cut_short", kHeader + kAliceLine + kTwinLine.substr(0, 30), {{kAlice, 1}}, {},
              kHeader + kAliceLine, 1},
        Found{"last_line_without_its_line_end", kHeader + kAliceLine + kTwinLine.substr(0, kTwinLine.size() - 1),
              {{kAlice, 1}, {kTwin, 1}}, {}, kHeader + kAliceLine + kTwinLine, 0},
        Found{"a_line_that_cannot_be_read", kHeader + kAliceLine + "{\"audience\":\"everyone\"}\n\n" + kTwinLine,
              {{kAlice, 1}, {kTwin, 1}}, {}, kHeader + kAliceLine + kTwinLine, 1},
        // A later text to the same audience drops what was reached with the earlier one.
        Found{"another_text_later", kHeader + kOtherTextLine + kAliceLine, {{kAlice, 1}}, {},
              kHeader + kAliceLine, 0},
        Found{"another_text_last", kHeader + kAliceLine + kOtherTextLine, {}, {},
              kHeader + kOtherTextLine, 0},
        Found{"header_only", kHeader, {}, {}, kHeader, 0},
        // Written whole by the version before, mid-broadcast: read, and from now on grown by lines.
        Found{"whole_as_before",
              "{\"format\":1,\"friends\":{\"text\":\"DIGEST\",\"reached\":[{\"NickName\":\"Alice\",\"RemarkName\":"
              "\"阿丽\",\"count\":1},{\"NickName\":\"双胞胎\",\"RemarkName\":\"小双\",\"count\":2}]},"
              "\"groups\":{\"text\":\"DIGEST\",\"reached\":[{\"NickName\":\"饭团\",\"RemarkName\":\"\",\"count\":1}]}}\n",
              {{kAlice, 1}, {kTwin, 2}}, {{{"饭团", ""}, 1}}, kHeader + kAliceLine + kTwinsLine + kGroupLine, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BroadcastRecordFile, AFileOthersMayReadIsNotUsedAndTheNextSendReplacesIt)
{
    record_of_alice();
    // give_rights gives back the words of the refusal that reading must report. With no value the
    // system cannot set such rights, and the test is skipped.
    const std::optional<std::string> refusal = testing::give_rights(kBroadcastRecordFile, Rights::ReadableByAll);
    if (!refusal)
        GTEST_SKIP() << "this system does not keep such rights";
    ::testing::internal::CaptureStderr();
    BroadcastRecord record;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(record.unfinished(BroadcastAudience::Friends, digest_));
    EXPECT_NE(err.find(*refusal), std::string::npos) << err;

    // The next send drops Alice, whose file was refused, and writes a new owner-only file that
    // holds Twin alone.
    record.reached(BroadcastAudience::Friends, digest_, kTwin);
    EXPECT_TRUE(testing::is_owner_only(kBroadcastRecordFile));
    EXPECT_EQ(BroadcastRecord().unfinished(BroadcastAudience::Friends, digest_)->reached,
              (std::map<RecipientKey, size_t>{{kTwin, 1}}));
}

TEST_F(BroadcastRecordFile, AFolderThatCannotBeWrittenRaisesReadOnlyAndLosesNothingWritten)
{
    record_of_alice();
    // in_read_only_folder runs the lambda inside the scratch folder made read-only, and gives no
    // value when that cannot be done, in which case the test is skipped.
    std::optional<std::string> outcome = testing::in_read_only_folder(testing::utf8(dir_.path()), [this] {
        std::string result;
        {
            // The record itself may still be added to; a new one cannot be made.
            BroadcastRecord record;
            record.reached(BroadcastAudience::Friends, digest_, kTwin);
            // In the read-only folder the existing file can still grow, so the count rises to
            // Alice plus Twin.
            result += record.unfinished(BroadcastAudience::Friends, digest_)->reached.size() == 2 ? "added; " : "lost; ";
            // With the file itself made read-only, the next reach must throw a PrivateFileError
            // whose problem is ReadOnly.
            fs::permissions(kBroadcastRecordFile, fs::perms::owner_read, fs::perm_options::replace);
            try {
                record.reached(BroadcastAudience::Friends, digest_, kTwin);
                result += "written";
            } catch (const PrivateFileError& e) {
                result += e.problem() == FileProblem::ReadOnly ? "read-only" : "other";
            }
            // Gives the owner write rights back before the record closes and the later reading, so
            // the file only ever lacked them for the failed reach.
            fs::permissions(kBroadcastRecordFile, fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::replace);
        }
        // The failed reach must have left no trace: Alice 1 and Twin 1, not Twin 2.
        result += BroadcastRecord().unfinished(BroadcastAudience::Friends, digest_)->reached ==
                          std::map<RecipientKey, size_t>{{kAlice, 1}, {kTwin, 1}}
                      ? "; kept"
                      : "; changed";
        return result;
    });
    if (!outcome)
        GTEST_SKIP() << "cannot make a read-only folder here";
    EXPECT_EQ(*outcome, "added; read-only; kept");
}

TEST_F(BroadcastRecordFile, AMissingFileIsNoRecordAndNoNews)
{
    ::testing::internal::CaptureStderr();
    BroadcastRecord record;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(record.unfinished(BroadcastAudience::Friends, digest_));
    // Finishing an audience that has no file is silent and does not create one.
    record.finished(BroadcastAudience::Friends);
    EXPECT_FALSE(exists());
}

}  // namespace
}  // namespace tavrin
