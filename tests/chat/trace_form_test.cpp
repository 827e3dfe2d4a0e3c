// What the plain trace shows of a name or a text: controls escaped, the rest
// as it is.
#include "chat/trace_form.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// One case: a label for the test name, the input, and the form the trace must show.
struct Shown {
    const char* name;
    std::string text;
    std::string traced;
};

void PrintTo(const Shown& s, std::ostream* os) { *os << s.name; }

class TraceForm : public ::testing::TestWithParam<Shown> {};

TEST_P(TraceForm, EscapesControlsAndKeepsTheRest)
{
    EXPECT_EQ(trace_form(GetParam().text), GetParam().traced);
}

// U+00A0, just past the C1 range, stays as it is. The overlong form of ESC, C0 9B, is shown byte
// by byte rather than decoded and escaped as a control.
INSTANTIATE_TEST_SUITE_P(
    Texts, TraceForm,
    ::testing::Values(
        Shown{"plain", "阿丽 Alice 🔥 a\\b", "阿丽 Alice 🔥 a\\b"},
        Shown{"escape_sequence", "A\x1b[31mB", "A\\u001b[31mB"},
        Shown{"title_change", "\x1b]0;x\x07", "\\u001b]0;x\\u0007"},
        Shown{"line_breaks_and_tab", "a\nb\r\tc", "a\\u000ab\\u000d\\u0009c"},
        Shown{"nul", std::string("a\0b", 3), "a\\u0000b"},
        Shown{"del", "a\x7f", "a\\u007f"},
        Shown{"c1_range", "\xc2\x80 \xc2\x9b \xc2\x9f", "\\u0080 \\u009b \\u009f"},
        Shown{"just_past_c1", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
        Shown{"lone_bytes", "a\x9b" "b\xff", "a\\x9bb\\xff"},
        Shown{"cut_sequence", "中\xe4\xb8", "中\\xe4\\xb8"},
        Shown{"overlong", "\xc0\x9b", "\\xc0\\x9b"},
        Shown{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
