/*
 * Tests the thumbnail helpers against fixed cases: thumbnail and preview sizes, image-name
 * matching, request-path decoding, the fixed response headers, the cache key, the gate's permit
 * count and waiting order, and the cache folder choice. The gate test drives one io_context by
 * hand in short run_for slices and calls restart before each new slice.
 */
#include "app/pickers/thumbs.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "app/testing/scoped_env.h"

namespace pickers {
namespace {

struct SizeCase {
  std::uint32_t W, H, w, h;
};
class ThumbSizeTest : public ::testing::TestWithParam<SizeCase> {};
TEST_P(ThumbSizeTest, ShortSide256LongSide768NeverEnlarged) {
  const auto& c = GetParam();
  EXPECT_EQ(thumb_size(c.W, c.H), std::make_pair(c.w, c.h));
}
// 4000×3000 has short side 3000, so the scale is 256/3000 and the long side becomes 341.3, kept as
// 341. For 100×3000 the short side already fits, and the long side caps the scale at 768/3000,
// which gives 25.6, kept as 25. A 0×0 picture gets 1×1.
INSTANTIATE_TEST_SUITE_P(Table, ThumbSizeTest,
                         ::testing::Values(SizeCase{4000, 3000, 341, 256}, SizeCase{3000, 4000, 256, 341},
                                           SizeCase{200, 150, 200, 150}, SizeCase{100, 3000, 25, 768},
                                           SizeCase{1, 10000, 1, 768}, SizeCase{1, 768, 1, 768},
                                           SizeCase{0, 0, 1, 1}, SizeCase{24000, 1, 768, 1}));

TEST(PreviewSize, FitsInside1600) {
  EXPECT_EQ(preview_size(1600, 1200), std::make_pair(1600u, 1200u));
  EXPECT_EQ(preview_size(4000, 3000), std::make_pair(1600u, 1200u));
  // 3×24000 scaled by 1600/24000 gives a width of 0.2, which is raised to 1.
  EXPECT_EQ(preview_size(3, 24000), std::make_pair(1u, 1600u));
}

TEST(ImageName, LastExtensionInAnyCase) {
  for (const char* yes : {"a.jpg", "X.JPG", "y.WebP", "a.b.jpeg", "p.png", "g.gif", "b.BMP"}) {
    EXPECT_TRUE(is_image_name(yes)) << yes;
  }
  // Only the last extension counts, so a.jpeg.txt fails; png has no dot, and a. and . have an
  // empty extension.
  for (const char* no : {"x.txt", "a.jpeg.txt", "png", "a.", ".", "", "a.jpgx"}) {
    EXPECT_FALSE(is_image_name(no)) << no;
  }
}

TEST(RequestPath, StripsSlashesDecodesAndReplacesBrokenUtf8) {
  EXPECT_EQ(request_path("/%2Ftmp%2Fa%20b.jpg"), "/tmp/a b.jpg");
  // Every leading slash is removed, not just one. A %2F is decoded after that strip, so the first
  // case stays absolute.
  EXPECT_EQ(request_path("///tmp/a.png"), "tmp/a.png");
  EXPECT_EQ(request_path(""), "");
  // The malformed escapes %zz and the cut-off %4 stay as literal text, while the valid three-byte
  // sequence is kept.
  EXPECT_EQ(request_path("/%E2%82%AC%zz%4"), "\xE2\x82\xAC%zz%4");
  EXPECT_EQ(request_path("/a%FFb"), "a\xEF\xBF\xBD" "b");
  // A broken three-byte sequence is one replacement, then the byte that broke it.
  EXPECT_EQ(request_path("/%E2%82x"), "\xEF\xBF\xBDx");
}

TEST(ThumbResponse, FixedHeadersInOrder) {
  auto r = thumb_response(403, "text/plain", {});
  EXPECT_EQ(r.status, 403);
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0], std::make_pair(std::string("Content-Type"), std::string("text/plain")));
  EXPECT_EQ(r.headers[1], std::make_pair(std::string("Cache-Control"), std::string("max-age=3600")));
  EXPECT_EQ(r.headers[2], std::make_pair(std::string("Access-Control-Allow-Origin"), std::string("*")));
  EXPECT_TRUE(r.body.empty());
}

TEST(ThumbKey, Sha256OfPathTimeAndSize) {
  // SHA-256("a" || 16 zero bytes || 8 zero bytes), first 16 bytes.
  const std::string k = thumb_key("a", 0, 0);
  EXPECT_EQ(k.size(), 32u);
  EXPECT_NE(k, thumb_key("a", 1, 0));
  EXPECT_NE(k, thumb_key("a", 0, 1));
  EXPECT_NE(k, thumb_key("A", 0, 0));
  EXPECT_EQ(k, thumb_key("a", 0, 0));
}

TEST(Gate, PermitsFollowTheProcessorCount) {
  EXPECT_EQ(gate_permits(1), 2u);
  EXPECT_EQ(gate_permits(2), 2u);
  // 6 processors give 6/2 = 3, inside the range; 16 give 8, capped at 4; a negative count still
  // gets the floor of 2.
  EXPECT_EQ(gate_permits(6), 3u);
  EXPECT_EQ(gate_permits(16), 4u);
  EXPECT_EQ(gate_permits(-1), 2u);
}

// The first task holds the gate's only permit, and three waiters queue behind it. None of them
// runs until the permit is dropped; then they finish in spawn order, and each gives its permit
// back.
TEST(Gate, WaitersAreServedInArrivalOrder) {
  boost::asio::io_context io;
  Gate gate(1);
  std::vector<int> order;
  std::optional<Gate::Permit> first;
  auto hold = [&]() -> boost::asio::awaitable<void> { first.emplace(co_await gate.acquire()); };
  auto wait_for = [&](int n) -> boost::asio::awaitable<void> {
    auto p = co_await gate.acquire();
    order.push_back(n);
  };
  boost::asio::co_spawn(io, hold(), boost::asio::detached);
  io.run_for(std::chrono::milliseconds(10));
  for (int n = 1; n <= 3; ++n) boost::asio::co_spawn(io, wait_for(n), boost::asio::detached);
  io.restart();
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(order.empty());
  // Dropping the held permit is what lets waiter 1 go on.
  first.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(gate.available(), 1u);
}

TEST(ThumbsDir, DataFolderOrUserCache) {
  apptest::ScopedEnv env;
  // An empty value still counts as present, so the result is the relative cache/thumbs and not the
  // user's cache folder.
  env.set("VOKRA_DATA", "");
  EXPECT_EQ(lib::thumbs_dir(), std::filesystem::path("cache/thumbs"));
  env.set("VOKRA_DATA", "/d");
  EXPECT_EQ(lib::thumbs_dir(), std::filesystem::path("/d/cache/thumbs"));
}

}  // namespace
}  // namespace pickers
