#include "broadcast/message_file.h"
#include "broadcast/text_encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A FIFO would block a plain open() until something writes to it, and the
// file is read on the GUI thread.
TEST(MessageFile, AFifoInPlaceOfTheFileIsAnErrorAtOnce)
{
    testing::ScratchDir dir;
    const std::string fifo = (dir.path() / kMessageFile).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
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
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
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

long peak_memory_kib()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Reading a gibibyte to find it too large is what made a broadcast of a
// large file take gigabytes; the file here is sparse, so it costs no disk.
TEST(MessageFile, AHugeFileIsRefusedWithoutReadingIt)
{
    testing::ScratchDir dir;
    dir.write(kMessageFile, "");
    std::filesystem::resize_file(dir.path() / kMessageFile, 1ull << 30);
    const long before = peak_memory_kib();
    EXPECT_THROW(read_message_file(), MessageFileError);
    EXPECT_LT(peak_memory_kib() - before, 64 * 1024) << "KiB more at the peak";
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
