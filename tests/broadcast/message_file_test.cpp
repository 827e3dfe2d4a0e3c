#include "broadcast/message_file.h"
#include "broadcast/text_encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "tests/support/file_rights.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_locale.h"

namespace tavrin {
namespace {

struct Decoding {
    const char* name;
    std::string bytes;
    std::string encoding;
    std::string text;
};

void PrintTo(const Decoding& d, std::ostream* os) { *os << d.name; }

class DecodesText : public ::testing::TestWithParam<Decoding> {};

TEST_P(DecodesText, IntoUtf8WithSingleLineFeeds)
{
    try {
        decode_to_utf8("", GetParam().encoding);
    } catch (const UnknownEncoding&) {
        GTEST_SKIP() << "this system cannot decode " << GetParam().encoding;  // Wine has no GB18030
    }
    EXPECT_EQ(decode_text(GetParam().bytes, GetParam().encoding, "mobrek.txt"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    MessageFile, DecodesText,
    ::testing::Values(
        Decoding{"Empty", "", "UTF-8", ""},
        Decoding{"Utf8Lf", "你好\n世界\n", "UTF-8", "你好\n世界\n"},
        Decoding{"CrLf", "一\r\n二\r\n", "UTF-8", "一\n二\n"},
        Decoding{"LoneCr", "一\r二\r", "UTF-8", "一\n二\n"},
        Decoding{"MixedBreaks", "a\r\n\r\nb\rc\n", "UTF-8", "a\n\nb\nc\n"},
        Decoding{"CrLfSplitByNothingElse", "\r\r\n", "UTF-8", "\n\n"},
        // "你好" and a full-width "！" in GB18030
        Decoding{"Gb18030", "\xC4\xE3\xBA\xC3\xA3\xA1\r\n", "GB18030", "你好！\n"},
        Decoding{"Emoji", "\xF0\x9F\x94\xA5", "UTF-8", "\xF0\x9F\x94\xA5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageFile, InvalidBytesNameTheFileAndWhereTheyStand)
{
    try {
        decode_text("好的\n第二行 \xFF\xFE 坏", "UTF-8", "mobrek.txt");
        FAIL() << "bad bytes were accepted";
    } catch (const MessageFileError& e) {
        EXPECT_STREQ(e.what(),
                     "mobrek.txt: bytes that are not valid in UTF-8 at line 2, column 11 (byte offset 17)");
    }
    // A multi-byte character cut short at the end is as bad as a wrong byte.
    EXPECT_THROW(decode_text("好\xE5\xA5", "UTF-8", "mobrek.txt"), MessageFileError);
    // UTF-8 that is not GB18030 is caught too, not silently re-read.
    EXPECT_THROW(decode_text("\x80", "GB18030", "mobrek.txt"), MessageFileError);
}

TEST(MessageFile, AMissingFileIsAnErrorNamingIt)
{
    testing::ScratchDir dir;
    try {
        read_message_file();
        FAIL() << "a missing file was read";
    } catch (const MessageFileError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("mobrek.txt: cannot open", 0), 0u) << e.what();
    }
}

TEST(MessageFile, AFolderInPlaceOfTheFileIsAnError)
{
    testing::ScratchDir dir;
    std::filesystem::create_directory(dir.path() / kMessageFile);
    EXPECT_THROW(read_message_file(), MessageFileError);
}

// A FIFO would block a plain open() until something writes to it, and the
// file is read on the GUI thread.
TEST(MessageFile, AFifoInPlaceOfTheFileIsAnErrorAtOnce)
{
    testing::ScratchDir dir;
    const std::string fifo = kMessageFile;
    if (!testing::make_pipe(fifo))
        GTEST_SKIP() << "no pipes in this file system";
    auto reading = std::async(std::launch::async, [] {
        try {
            read_message_file();
            return std::string("read");
        } catch (const MessageFileError& e) {
            return std::string(e.what());
        }
    });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked reader go, so that the test ends.
        std::ofstream(fifo).close();
        FAIL() << "reading a FIFO blocked";
    }
    EXPECT_EQ(reading.get(), "mobrek.txt: not a regular file");
}

TEST(MessageFile, AFileOfTheLimitIsReadWhole)
{
    testing::ScratchDir dir;
    dir.write(kMessageFile, std::string(kMessageFileLimit - 1, 'a') + "\n");
    EXPECT_EQ(read_message_file().size(), kMessageFileLimit);
}

TEST(MessageFile, OneByteOverTheLimitIsAnErrorNamingTheFileAndTheLimit)
{
    testing::ScratchDir dir;
    dir.write(kMessageFile, std::string(kMessageFileLimit + 1, 'a'));
    try {
        read_message_file();
        FAIL() << "a file over the limit was read";
    } catch (const MessageFileError& e) {
        EXPECT_STREQ(e.what(), "mobrek.txt: larger than 1 MiB (1048576 bytes), the most a message file may hold");
    }
}

// Reading a gibibyte to find it too large is what made a broadcast of a
// large file take gigabytes; the file here is sparse, so it costs no disk.
TEST(MessageFile, AHugeFileIsRefusedWithoutReadingIt)
{
    testing::ScratchDir dir;
    dir.write(kMessageFile, "");
    std::filesystem::resize_file(dir.path() / kMessageFile, 1ull << 30);
    const long before = testing::peak_memory_kib();
    EXPECT_THROW(read_message_file(), MessageFileError);
    EXPECT_LT(testing::peak_memory_kib() - before, 64 * 1024) << "KiB more at the peak";
}

// The encoding comes from the locale that the environment names.
class EnvironmentLocale : public ::testing::Test {
protected:
    void TearDown() override { testing::use_default_locale(); }
};

TEST_F(EnvironmentLocale, CAndPosixReadAsUtf8)
{
    if (valid_utf8_comes_first())
        GTEST_SKIP() << "the code page is the system's, not the environment's";
    for (const char* name : {"C", "POSIX"}) {
        testing::use_locale_named(name);
        EXPECT_EQ(environment_encoding(), "UTF-8") << name;
    }
}

// What a person's editor may have written, read as the program reads the
// file: under the default locale, or the Chinese one (GB18030 on Linux, the
// ANSI code page 936, GBK, on Windows).
struct Encoded {
    const char* name;
    bool chinese_locale;
    std::string bytes;
    std::string text;   // what is read, or
    std::string error;  // the start of the error, the encoding's name after it
    std::string where;
};

void PrintTo(const Encoded& e, std::ostream* os) { *os << e.name; }

class MessageFileEncodings : public ::testing::TestWithParam<Encoded> {
protected:
    void TearDown() override { testing::use_default_locale(); }
};

TEST_P(MessageFileEncodings, AreReadAsTheirEditorWroteThem)
{
    const Encoded& c = GetParam();
    if (c.chinese_locale && !testing::use_chinese_locale())
        GTEST_SKIP() << "no Chinese locale here";
    testing::ScratchDir dir;
    dir.write(kMessageFile, c.bytes);
    try {
        const std::string text = read_message_file();
        EXPECT_EQ(c.error, "") << "read as: " << text;
        EXPECT_EQ(text, c.text);
    } catch (const MessageFileError& e) {
        const std::string encoding = c.error.find("UTF-8") != std::string::npos ? "" : environment_encoding();
        EXPECT_EQ(e.what(), "mobrek.txt: " + c.error + encoding + " at " + c.where);
    }
}

const std::string kHelloGbk = "\xC4\xE3\xBA\xC3\xA3\xA1";  // 你好！

INSTANTIATE_TEST_SUITE_P(
    MessageFile, MessageFileEncodings,
    ::testing::Values(
        Encoded{"Utf8WithMark", false, "\xEF\xBB\xBF你好！\r\n再见\r\n", "你好！\n再见\n", "", ""},
        // The mark says UTF-8 whatever the locale's encoding is.
        Encoded{"Utf8WithMarkUnderTheChineseLocale", true, "\xEF\xBB\xBF你好！\r\n", "你好！\n", "", ""},
        Encoded{"Utf8WithoutMark", false, "你好！\n第二行\n", "你好！\n第二行\n", "", ""},
        Encoded{"GbkUnderTheChineseLocale", true, kHelloGbk + "\r\n", "你好！\n", "", ""},
        Encoded{"CrLfAndLoneCr", false, "一\r\n二\r三\n", "一\n二\n三\n", "", ""},
        Encoded{"GbkCrLfUnderTheChineseLocale", true, kHelloGbk + "\r\n" + kHelloGbk + "\r", "你好！\n你好！\n", "", ""},
        Encoded{"BadBytesAfterTheMark", false, "\xEF\xBB\xBF好的\n坏 \xFF\xFE", "", "bytes that are not valid in UTF-8",
                "line 2, column 5 (byte offset 14)"},
        Encoded{"CutShortAfterTheMark", false, "\xEF\xBB\xBF好\xE5\xA5", "", "an incomplete character at the end in UTF-8",
                "line 1, column 7 (byte offset 6)"},
        Encoded{"BadBytesUnderTheChineseLocale", true, "\xBA\xC3\xB5\xC4\n\xC4\xE3\xFF", "", "bytes that are not valid in ",
                "line 2, column 3 (byte offset 7)"},
        Encoded{"CutShortUnderTheChineseLocale", true, kHelloGbk + "\xC4", "", "an incomplete character at the end in ",
                "line 1, column 7 (byte offset 6)"}),
    [](const auto& info) { return std::string(info.param.name); });

// UTF-8 without a mark under the Chinese locale: on Windows read as the
// UTF-8 that today's Notepad writes; on Linux the locale's codeset decides,
// as the person's editor writes in it.
TEST_F(EnvironmentLocale, Utf8WithoutAMarkUnderTheChineseLocaleIsUtf8OnWindowsOnly)
{
    if (!testing::use_chinese_locale())
        GTEST_SKIP() << "no Chinese locale here";
    testing::ScratchDir dir;
    dir.write(kMessageFile, "你好\r\n");
    EXPECT_EQ(read_message_file(), valid_utf8_comes_first() ? "你好\n" : "浣犲ソ\n");
}

}  // namespace
}  // namespace tavrin
