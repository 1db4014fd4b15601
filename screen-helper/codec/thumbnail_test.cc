#include <gtest/gtest.h>
TEST(Placeholder_thumbnail_test, X) {}
