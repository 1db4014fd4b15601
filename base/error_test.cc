/*
 * Checks how display() orders message, position and cause, that io() carries the system's error
 * text, and that Result holds either a value or an error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

TEST(ErrorTest, DisplayJoinsPositionAndCauses) {
  Error inner("missing field `name`", ErrorKind::json);
  inner.set_position({1, 10});
  // The position stays on the copied cause, so it prints after that cause's message and not after
  // "meta space".
  Error outer = Error::wrap("meta space", inner);
  EXPECT_EQ(outer.display(), "meta space: missing field `name` at line 1 column 10");
  EXPECT_EQ(Error::wrap("empresa abc", std::move(outer)).display(),
            "empresa abc: meta space: missing field `name` at line 1 column 10");
}

TEST(ErrorTest, IoErrorCarriesStrerrorText) {
  Error e = Error::io("leer spaces.json", ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::io);
  EXPECT_EQ(e.display(), "leer spaces.json: No such file or directory");
}

Result<int> half(int v) {
  // An odd v such as 3 fails with "impar"; 4 yields 2.
  if (v % 2) return fail(Error("impar"));
  return v / 2;
}

Result<void> check(bool ok) {
  if (!ok) return fail(Error("no"));
  return {};
}

TEST(ResultTest, CarriesValueOrError) {
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "impar");
  EXPECT_TRUE(check(true));
  EXPECT_EQ(check(false).error().message(), "no");
}

}  // namespace
}  // namespace base
