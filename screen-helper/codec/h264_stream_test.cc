#include <gtest/gtest.h>
TEST(Placeholder_h264_stream_test, X) {}
