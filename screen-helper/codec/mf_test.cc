#include <gtest/gtest.h>
TEST(Placeholder_mf_test, X) {}
