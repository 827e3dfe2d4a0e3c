#include "broadcast/message_file.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "tests/support/scratch_dir.h"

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

// The encoding comes from the locale that the environment names.
class EnvironmentLocale : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("LC_ALL"); }
};

TEST_F(EnvironmentLocale, CAndPosixReadAsUtf8)
{
    for (const char* name : {"C", "POSIX"}) {
        setenv("LC_ALL", name, 1);
        EXPECT_EQ(environment_encoding(), "UTF-8") << name;
    }
}

TEST_F(EnvironmentLocale, Gb18030LocaleDecodesTheFileFromGb18030)
{
    setenv("LC_ALL", "zh_CN.GB18030", 1);
    ASSERT_EQ(environment_encoding(), "GB18030")
        << "the zh_CN.GB18030 locale is missing; the setup script generates it with localedef";
    testing::ScratchDir dir;
    dir.write(kMessageFile, "\xC4\xE3\xBA\xC3\r\n");
    EXPECT_EQ(read_message_file(), "你好\n");
}

}  // namespace
}  // namespace tavrin
