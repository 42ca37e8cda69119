// A test program for the check of the shuffled order's line
// (shuffledorder_check.cmake): one test fails when QV_SHUFFLED_ORDER_FAIL is
// set, the others pass.
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(ShuffledOrderProbe, FailsWhenAsked) { EXPECT_EQ(std::getenv("QV_SHUFFLED_ORDER_FAIL"), nullptr); }
TEST(ShuffledOrderProbe, Passes) {}
TEST(ShuffledOrderProbe, PassesToo) {}

}  // namespace
