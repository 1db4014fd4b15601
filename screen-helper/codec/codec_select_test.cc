#include <gtest/gtest.h>
TEST(Placeholder_codec_select_test, X) {}
