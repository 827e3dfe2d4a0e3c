// The client's lines on standard error carry the service's own words and
// names: they reach the terminal escaped, one line each.
#include "chat/web/session.h"

#include <gtest/gtest.h>

namespace tavrin::web {
namespace {

TEST(Diagnostic, TheServicesWordsReachStandardErrorEscapedOnOneLine)
{
    ::testing::internal::CaptureStderr();
    diagnostic("handling a message failed: webwxsendmsg refused (1): \x1b]0;pwned\x07 \x1b[2J\nnext");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tavrin: handling a message failed: webwxsendmsg refused (1): \\u001b]0;pwned\\u0007 \\u001b[2J next\n");
}

}  // namespace
}  // namespace tavrin::web
