/*
 * Checks log_display_form, which turns any bytes into text the log window can show: lines longer
 * than kLongestLogLine characters and the whole past kMostLogCharacters end in an ellipsis, and
 * each invalid UTF-8 byte becomes one replacement character. Table cases pin exact outputs, and a
 * random test checks that the toolkit's conversion accepts every result.
 */
#include "app/log_display_form.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <wx/string.h>

namespace tavrin {
namespace {

using namespace std::string_literals;

// Put where a line, or the log as a whole, is cut off.
const std::string kEllipsis = "…";
// What each bad byte becomes: one per byte, so the five-byte Overlong case gives five of them.
const std::string kReplacement = "\xEF\xBF\xBD";

// Builds the long inputs the limits need, one piece after another.
std::string repeat(const std::string& piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// name labels the case, text goes in, and shown is the exact expected display form.
struct Shown {
    const char* name;
    std::string text;
    std::string shown;
};

// Prints only the name, so a failing case does not dump a megabyte of input into the test output.
void PrintTo(const Shown& s, std::ostream* os) { *os << s.name; }

class LogDisplayForm : public ::testing::TestWithParam<Shown> {};

TEST_P(LogDisplayForm, IsWhatTheWindowCanShow)
{
    EXPECT_EQ(log_display_form(GetParam().text), GetParam().shown);
}

// The longest line that is shown whole, in single-byte characters, so bytes and characters agree.
const std::string kLine = repeat("a", kLongestLogLine);

// ManyLines cases use lines of 1023 'b' plus a line feed, 1024 characters each, so
// kMostLogCharacters / 1024 of them reach the limit exactly and one more 'c' becomes the ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Window, LogDisplayForm,
    ::testing::Values(
        Shown{"Empty", "", ""},
        Shown{"OrdinaryTextStays", "你好 🔥\n第二行\r\n", "你好 🔥\n第二行\r\n"},
        Shown{"ALineAtTheLimitStaysWhole", kLine, kLine},
        Shown{"ALongerLineIsCut", kLine + "bcd", kLine + kEllipsis},
        Shown{"OnlyTheLongLineIsCut", "短\n" + kLine + "x\n后面", "短\n" + kLine + kEllipsis + "\n后面"},
        Shown{"ACarriageReturnEndsALineToo", kLine + "\r" + kLine, kLine + "\r" + kLine},
        // Counted in characters: by bytes these lines would be cut at a third
        // or a quarter of their length, or inside a character.
        Shown{"ChineseCountsByCharacter", repeat("你", kLongestLogLine + 1), repeat("你", kLongestLogLine) + kEllipsis},
        Shown{"EmojiCountsByCharacter", repeat("🔥", kLongestLogLine + 5), repeat("🔥", kLongestLogLine) + kEllipsis},
        Shown{"NulShownAsASymbol", "前\0后"s, "前␀后"},
        Shown{"InvalidByte", "a\xFF" "b", "a" + kReplacement + "b"},
        Shown{"LoneContinuationByte", "\x80z", kReplacement + "z"},
        Shown{"SequenceCutShortAtTheEnd", "好\xE5\xA5", "好" + kReplacement + kReplacement},
        Shown{"SequenceCutShortByAnAsciiByte", "\xE5\xA5" "a", kReplacement + kReplacement + "a"},
        Shown{"Overlong", "\xC0\xAF\xE0\x80\xAF", repeat(kReplacement, 5)},
        Shown{"Surrogate", "\xED\xA0\x80", repeat(kReplacement, 3)},
        Shown{"PastTheLastCodePoint", "\xF4\x90\x80\x80", repeat(kReplacement, 4)},
        Shown{"EdgesOfTheValidRanges", "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
              "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        Shown{"ReplacedBytesCountAsCharacters", repeat("\xFF", kLongestLogLine + 1),
              repeat(kReplacement, kLongestLogLine) + kEllipsis},
        Shown{"ManyLinesUpToTheLimitStay", repeat(repeat("b", 1023) + "\n", kMostLogCharacters / 1024),
              repeat(repeat("b", 1023) + "\n", kMostLogCharacters / 1024)},
        Shown{"ManyLinesPastTheLimitAreCut", repeat(repeat("b", 1023) + "\n", kMostLogCharacters / 1024) + "c",
              repeat(repeat("b", 1023) + "\n", kMostLogCharacters / 1024) + kEllipsis},
        // What a cut line leaves out does not count towards the whole.
        Shown{"CutLinesCountAsShown", repeat(kLine + "xyz\n", 40),
              repeat(kLine + kEllipsis + "\n", 32) + repeat("a", kMostLogCharacters - 32 * (kLongestLogLine + 1))
                  + kEllipsis}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the bytes, the toolkit's own conversion takes the display form
// whole: it gives an empty text for invalid UTF-8, which blanks the log.
TEST(LogDisplayFormOfAnyBytes, IsTakenWholeByTheToolkit)
{
    // A fixed seed makes each run draw the same bytes, so a failure repeats.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 2000; ++round) {
        // Lengths cycle from 1 to 64 bytes, so both short and multi-sequence inputs are drawn.
        std::string bytes(1 + round % 64, '\0');
        for (char& c : bytes)
            c = static_cast<char>(byte(random));
        const std::string shown = log_display_form(bytes);
        const wxString converted = wxString::FromUTF8(shown.data(), shown.size());
        // An empty conversion means the toolkit rejected the bytes; the round trip must also give
        // back exactly the display form, with no NUL left in it.
        ASSERT_FALSE(converted.empty()) << ::testing::PrintToString(bytes);
        ASSERT_EQ(std::string(converted.utf8_str()), shown);
        ASSERT_EQ(shown.find('\0'), std::string::npos);
    }
}

}  // namespace
}  // namespace tavrin
