#include "chat/web/recent_ids.h"

#include <string>

#include <gtest/gtest.h>

namespace tavrin::web {
namespace {

// A window of the latest ids: an id comes through once while it is in the
// window, and the window never holds more than the latest answer needs.
TEST(RecentIds, EachIdOnceWhileItIsRecentAndNoMoreKeptThanTheLatestAnswerNeeds)
{
    RecentIds ids(3);
    for (const char* id : {"1", "2", "3", "4"})
        EXPECT_TRUE(ids.first_time(id));
    EXPECT_FALSE(ids.first_time("4"));
    ids.forget_older(2);  // an answer of two: the three latest stay
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_FALSE(ids.first_time("2"));
    EXPECT_TRUE(ids.first_time("1"));  // gone from the window: new again

    // An answer larger than the window stays whole, so that its retry is caught.
    for (int i = 100; i < 110; ++i)
        ids.first_time(std::to_string(i));
    ids.forget_older(10);
    EXPECT_EQ(ids.size(), 10u);
    for (int i = 100; i < 110; ++i)
        EXPECT_FALSE(ids.first_time(std::to_string(i))) << i;
    ids.forget_older(1);
    EXPECT_EQ(ids.size(), 3u);

    ids.clear();
    EXPECT_EQ(ids.size(), 0u);
    EXPECT_TRUE(ids.first_time("109"));
}

}  // namespace
}  // namespace tavrin::web
