// Which of the writes waiting for the log still show once the log is kept
// within its bound: the toolkit is never handed text only to drop it again.
#include "app/log_bound.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

LogWrite append(const std::string& text) { return {false, text}; }
LogWrite replace(const std::string& text) { return {true, text}; }

// Text of `characters` characters (Chinese: three bytes each) in lines of
// `per_line`, each line ending in a line feed.
std::string text_of(long characters, long per_line)
{
    std::string out;
    for (long i = 0; i < characters; ++i)
        out += (i + 1) % per_line == 0 ? "\n" : "字";
    return out;
}

struct Waiting {
    const char* name;
    std::deque<LogWrite> writes;
    std::size_t first;
    bool clear;
};

void PrintTo(const Waiting& w, std::ostream* os) { *os << w.name; }

class WritesThatShow : public ::testing::TestWithParam<Waiting> {};

TEST_P(WritesThatShow, AreTheNewestThatFitAndTheWriteThatReachesPastTheBound)
{
    const ::tavrin::WritesThatShow show = writes_that_show(GetParam().writes);
    EXPECT_EQ(show.first, GetParam().first);
    EXPECT_EQ(show.clear, GetParam().clear);
}

const std::string kQuarter = text_of(kLogBoundCharacters / 4, 1000);  // 250 lines
const std::string kManyLines = text_of(kLogBoundLines / 4 * 2, 2);     // 2,500 lines

INSTANTIATE_TEST_SUITE_P(
    Log, WritesThatShow,
    ::testing::Values(
        Waiting{"none", {}, 0, false},
        Waiting{"a_few", {append("\n 收到消息"), append("\n 收到消息")}, 0, false},
        Waiting{"all_of_the_bound", {append(kQuarter), append(kQuarter), append(kQuarter), append(kQuarter)}, 0, false},
        Waiting{"past_the_bound_in_characters",
                {append("a"), append(kQuarter), append(kQuarter), append(kQuarter), append(kQuarter), append("z")},
                1, true},
        Waiting{"past_the_bound_in_lines",
                {append(kManyLines), append(kManyLines), append(kManyLines), append(kManyLines), append("\nz")}, 0,
                true},
        Waiting{"behind_a_replacement", {append("a"), replace("b"), append("c")}, 1, false},
        Waiting{"the_last_replacement", {replace("a"), append("b"), replace("c")}, 2, false},
        Waiting{"past_the_bound_after_a_replacement",
                {replace("a"), append(kQuarter), append(kQuarter), append(kQuarter), append(kQuarter), append("z")},
                1, true},
        Waiting{"a_replacement_in_reach",
                {append(kQuarter), replace(kQuarter), append(kQuarter), append(kQuarter), append(kQuarter)}, 1,
                false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
