// The login code's modules and its text form.
#include "chat/qr_code.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// The three finder patterns: a dark 7x7 ring around a dark 3x3 core.
bool finder_at(const QrModules& m, size_t top, size_t left)
{
    for (size_t y = 0; y < 7; ++y)
        for (size_t x = 0; x < 7; ++x) {
            bool ring = y == 0 || y == 6 || x == 0 || x == 6;
            bool core = y >= 2 && y <= 4 && x >= 2 && x <= 4;
            if (m[top + y][left + x] != (ring || core))
                return false;
        }
    return true;
}

TEST(QrCode, ModulesFormASquareCodeWithFinders)
{
    QrModules m = qr_modules("https://login.weixin.qq.com/l/wcXrINkB9Q==");
    ASSERT_GE(m.size(), 21u);
    EXPECT_EQ((m.size() - 21) % 4, 0u);  // sizes of the QR versions
    for (const auto& row : m)
        ASSERT_EQ(row.size(), m.size());
    size_t far = m.size() - 7;
    EXPECT_TRUE(finder_at(m, 0, 0));
    EXPECT_TRUE(finder_at(m, 0, far));
    EXPECT_TRUE(finder_at(m, far, 0));
    EXPECT_FALSE(finder_at(m, far, far));
}

TEST(QrCode, LongerTextNeedsABiggerCode)
{
    EXPECT_LT(qr_modules("http://127.0.0.1:1/l/a").size(), qr_modules(std::string(300, 'x')).size());
}

TEST(QrCode, UnencodableTextRaises)
{
    EXPECT_THROW(qr_modules(""), std::runtime_error);
    EXPECT_THROW(qr_modules(std::string(10000, 'x')), std::runtime_error);
}

TEST(QrCode, TextHasTwoModuleRowsPerLineAndAQuietZone)
{
    QrModules m = qr_modules("http://127.0.0.1:8080/l/abc");
    std::string text = qr_as_text(m);
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    size_t size = m.size() + 4;
    EXPECT_EQ(lines.size(), (size + 1) / 2);
    // The top line is all quiet zone: light above and below.
    EXPECT_EQ(lines.front().substr(0, 3), "\u2588");
    // A dark finder corner (rows 2..3, column 2) prints as a blank.
    EXPECT_EQ(lines[1].substr(2 * 3, 1), " ");
}

}  // namespace
}  // namespace tavrin
