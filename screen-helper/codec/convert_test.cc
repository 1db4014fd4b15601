/*
 * Checks the picture conversions against a fixed table of BT.709 values and against a plain
 * pixel-by-pixel reference, over all four-byte layouts, odd sizes, row padding and the split into
 * workers, and checks the inputs that are refused. Kept `Workers` are compared with threads
 * started for each call, and the process's thread count is read from /proc/self/task to see that
 * they stay and are joined. A buffer that ends right before an unreadable page shows that reading
 * stops at the last pixel. Random input comes from fixed seeds, so every run sees the same bytes.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <random>
#include <vector>

#include "screen-helper/codec/convert.h"

namespace codec::convert {
namespace {

using Buf = std::vector<std::uint8_t>;

// A w × h picture of one colour, layout 0 (blue, green, red, ignored).
Buf solid(std::uint32_t w, std::uint32_t h, std::array<int, 3> rgb) {
  // Four bytes per pixel with no row padding, so the stride of such a picture is 4 × w.
  Buf b(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < b.size(); i += 4) {
    b[i] = std::uint8_t(rgb[2]);
    b[i + 1] = std::uint8_t(rgb[1]);
    b[i + 2] = std::uint8_t(rgb[0]);
    // A fourth byte that is neither 0 nor 255, so a result that depended on it would break the
    // table.
    b[i + 3] = 0x99;
  }
  return b;
}

struct ColourCase {
  const char* name;
  std::array<int, 3> rgb;
  int y, cb, cr;
};

class ColourTest : public ::testing::TestWithParam<ColourCase> {};

// Worked for white (255, 255, 255): Y = ((47 + 157 + 16) × 255 + 128) >> 8 = 219, plus 16 gives
// 235; Cb = (−1 × 255 + 128) >> 8 = −1 by arithmetic shift, plus 128 gives 127, which is why
// white's Cb is 127.
TEST_P(ColourTest, LimitedRangeBt709) {
  const ColourCase& c = GetParam();
  const Buf px = solid(2, 2, c.rgb);
  Buf i420, nv12;
  // At 2 × 2 with stride 8 there is one chroma block, so the output is four Y bytes, one Cb and
  // one Cr.
  ASSERT_TRUE(to_i420_parallel({px, 2, 2, 8, PixelLayout::bgrx}, i420));
  ASSERT_TRUE(to_nv12_parallel({px, 2, 2, 8, PixelLayout::bgrx}, nv12));
  EXPECT_EQ(i420, (Buf{Buf::value_type(c.y), Buf::value_type(c.y), Buf::value_type(c.y),
                       Buf::value_type(c.y), Buf::value_type(c.cb), Buf::value_type(c.cr)}));
  EXPECT_EQ(nv12, i420);  // one chroma pair: both orders agree
}

INSTANTIATE_TEST_SUITE_P(
    Table, ColourTest,
    ::testing::Values(ColourCase{"black", {0, 0, 0}, 16, 128, 128},
                      ColourCase{"white", {255, 255, 255}, 235, 127, 128},
                      ColourCase{"grey", {128, 128, 128}, 126, 128, 128},
                      ColourCase{"red", {255, 0, 0}, 63, 102, 240},
                      ColourCase{"green", {0, 255, 0}, 172, 41, 26},
                      ColourCase{"blue", {0, 0, 255}, 32, 240, 118},
                      ColourCase{"yellow", {255, 255, 0}, 219, 15, 138}),
    [](const auto& info) { return std::string(info.param.name); });

// All three channel means are (255 + 0 + 0 + 255) / 4 = 127, a grey whose Cb and Cr both come to
// 128, while each Y byte matches its colour's row in the table.
TEST(ConvertTest, ChromaComesFromTheBlockMean) {
  // Red, blue on top; green, white below, as red, green, blue, ignored (layout 2).
  const Buf px = {255, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 255, 255, 0};
  Buf out;
  ASSERT_TRUE(to_i420_parallel({px, 2, 2, 8, PixelLayout::rgbx}, out));
  EXPECT_EQ(out, (Buf{63, 32, 172, 235, 128, 128}));
}

Buf random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Buf b(n);
  // Only the low byte of each 32-bit draw is kept.
  for (auto& v : b) v = std::uint8_t(rng());
  return b;
}

TEST(ConvertTest, ChannelOrderAndFourthByte) {
  const std::uint32_t w = 67, h = 45, stride = w * 4 + 20;
  const Buf bgr = random_bytes(std::size_t{stride} * h, 1);
  // Only red, green and blue of each pixel inside the picture are copied below, so the fourth
  // bytes and the 20 padding bytes per row differ between the buffers; equal results show that
  // they are ignored.
  Buf rgb = random_bytes(bgr.size(), 2);  // other fourth bytes and row padding
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Pixel (x, y) starts at y × stride + 4x; red and blue trade places, and green stays at
      // offset 1.
      const std::size_t i = y * stride + 4 * x;
      rgb[i] = bgr[i + 2];
      rgb[i + 1] = bgr[i + 1];
      rgb[i + 2] = bgr[i];
    }
  }
  using Conversion = base::Result<void> (*)(const VideoImage&, Buf&);
  for (Conversion conv : {Conversion{&to_i420_parallel}, Conversion{&to_nv12_parallel}}) {
    Buf a, b, c, d;
    ASSERT_TRUE(conv({bgr, w, h, stride, PixelLayout::bgrx}, a));
    ASSERT_TRUE(conv({rgb, w, h, stride, PixelLayout::rgbx}, b));
    ASSERT_TRUE(conv({bgr, w, h, stride, PixelLayout::bgra}, c));
    ASSERT_TRUE(conv({rgb, w, h, stride, PixelLayout::rgba}, d));
    // 67 × 45 drops to 66 × 44: 2904 Y bytes plus 1452 chroma bytes.
    EXPECT_EQ(a.size(), 66u * 44 * 3 / 2);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, d);
  }
}

// The conversion pixel by pixel, as plainly as it can be written.
Buf reference(const VideoImage& img, bool nv12) {
  const std::uint32_t w = img.width & ~1u, h = img.height & ~1u;
  const bool rgb = img.layout == PixelLayout::rgbx || img.layout == PixelLayout::rgba;
  const auto channel = [&](std::uint32_t x, std::uint32_t y, int c) {  // c: 0 red, 1 green, 2 blue
    // Green is byte 1 in every layout; red is byte 0 for the RGB layouts and byte 2 for the BGR
    // ones, and blue the other way round.
    const int at = c == 1 ? 1 : (c == 0) == rgb ? 0 : 2;
    return int(img.pixels[std::size_t{y} * img.stride + 4 * x + at]);
  };
  Buf y_plane, u, v;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const int r = channel(x, y, 0), g = channel(x, y, 1), b = channel(x, y, 2);
      // Adding 128 before the shift rounds to nearest; black gives (0 + 128) >> 8 = 0, plus 16
      // gives 16.
      y_plane.push_back(std::uint8_t(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16));
    }
  }
  for (std::uint32_t y = 0; y < h; y += 2) {
    for (std::uint32_t x = 0; x < w; x += 2) {
      int m[3];
      for (int c = 0; c < 3; ++c) {
        // The integer mean truncates, so a block summing to 510 gives 127.
        m[c] = (channel(x, y, c) + channel(x + 1, y, c) + channel(x, y + 1, c) + channel(x + 1, y + 1, c)) / 4;
      }
      u.push_back(std::uint8_t(((-26 * m[0] - 87 * m[1] + 112 * m[2] + 128) >> 8) + 128));
      v.push_back(std::uint8_t(((112 * m[0] - 102 * m[1] - 10 * m[2] + 128) >> 8) + 128));
    }
  }
  Buf out = y_plane;
  // I420 puts all U bytes, then all V bytes; NV12 alternates Cb and Cr, one pair per 2 × 2 block.
  if (nv12) {
    for (std::size_t i = 0; i < u.size(); ++i) {
      out.push_back(u[i]);
      out.push_back(v[i]);
    }
  } else {
    out.insert(out.end(), u.begin(), u.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

TEST(ConvertTest, EveryPixelAsThePlainArithmetic) {
  // Widths around the 32 columns the vector rows take at a time, odd ones, and a picture
  // large enough for several workers; every layout, both outputs, row padding.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {2, 2}, {30, 4}, {32, 4}, {34, 6}, {63, 5}, {64, 2}, {66, 4}, {97, 3}, {1000, 600}, {1921, 9}};
  unsigned seed = 20;
  for (const auto& [w, h] : sizes) {
    for (PixelLayout layout : {PixelLayout::bgrx, PixelLayout::bgra, PixelLayout::rgbx, PixelLayout::rgba}) {
      const std::uint32_t stride = w * 4 + 12;
      // The buffer is exactly the minimum that is accepted: the last row ends at its last pixel,
      // with no padding after it.
      const Buf px = random_bytes(std::size_t{stride} * (h - 1) + 4 * w, ++seed);
      const VideoImage img{px, w, h, stride, layout};
      Buf i420, nv12;
      ASSERT_TRUE(to_i420_parallel(img, i420));
      ASSERT_TRUE(to_nv12_parallel(img, nv12));
      EXPECT_EQ(i420, reference(img, false)) << w << "x" << h << " layout " << int(layout);
      EXPECT_EQ(nv12, reference(img, true)) << w << "x" << h << " layout " << int(layout);
    }
  }
}

TEST(ConvertTest, WorkersSplitWithoutSeams) {
  // 1000 × 600 runs on 2 to 4 workers; one chunk over every row pair is the reference.
  const std::uint32_t w = 1000, h = 600;
  const Buf px = random_bytes(std::size_t{w} * h * 4, 3);
  const VideoImage img{px, w, h, w * 4, PixelLayout::bgrx};
  // Reference buffers are sized W × H × 3/2 = 900000 bytes up front, because `convert_rows` only
  // writes into the spans it is given.
  Buf parallel, nv12, single(std::size_t{w} * h * 3 / 2), single_nv12(single.size());
  ASSERT_TRUE(to_i420_parallel(img, parallel));
  ASSERT_TRUE(to_nv12_parallel(img, nv12));
  std::span<std::uint8_t> s(single), n(single_nv12);
  // I420 planes: Y at 0 with w × h bytes, U at w × h with w × h / 4, V from w × h × 5/4; one chunk
  // holds all 300 row pairs.
  convert_rows({&img, w, {0, h / 2}, s.first(w * h), s.subspan(w * h, w * h / 4),
                s.subspan(w * h * 5 / 4), false});
  // For NV12 the interleaved plane follows Y and `v` stays empty, since the chunk does not use it.
  convert_rows({&img, w, {0, h / 2}, n.first(w * h), n.subspan(w * h), {}, true});
  EXPECT_EQ(parallel, single);
  EXPECT_EQ(nv12, single_nv12);
}

// On Linux each thread of the process has one entry under /proc/self/task, so counting the entries
// gives the thread count.
std::size_t threads_of_process() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(ConvertTest, KeptWorkersGiveWhatFreshThreadsGiveAndEndWithTheirOwner) {
  // Pictures of 4, 1 and again 4 chunks through one set of workers, I420 and NV12 in turns:
  // a worker left with a chunk of an earlier picture, or one that missed a round, shows here.
  struct Picture {
    std::uint32_t w, h;
  };
  // 640 × 360 is 230400 pixels, below 600000, and gets one chunk; the others reach the threshold,
  // and 1001 × 603 also drops an odd column and row.
  const std::vector<Picture> pictures = {{1000, 600}, {640, 360}, {1001, 603}, {1000, 600}};
  // Counted before the Workers exist, so any difference afterwards comes from the threads they
  // keep.
  const std::size_t before = threads_of_process();
  {
    Workers workers;
    for (int pass = 0; pass < 3; ++pass) {
      for (const Picture& p : pictures) {
        const Buf px = random_bytes(std::size_t{p.w} * p.h * 4, 11 + pass);
        const VideoImage img{px, p.w, p.h, p.w * 4, PixelLayout::bgrx};
        Buf fresh, kept, fresh_nv12, kept_nv12;
        ASSERT_TRUE(to_i420_parallel(img, fresh));
        ASSERT_TRUE(to_i420_parallel(img, kept, workers));
        ASSERT_TRUE(to_nv12_parallel(img, fresh_nv12));
        ASSERT_TRUE(to_nv12_parallel(img, kept_nv12, workers));
        EXPECT_EQ(kept, fresh) << p.w << "x" << p.h;
        EXPECT_EQ(kept_nv12, fresh_nv12) << p.w << "x" << p.h;
      }
    }
    // At most four, started once and kept.
    const std::size_t during = threads_of_process();
    EXPECT_GT(during, before);
    EXPECT_LE(during, before + 4);
  }
  // Leaving the scope destroys the Workers, whose threads must be joined by then, so the count is
  // back where it started.
  EXPECT_EQ(threads_of_process(), before);
}

// A buffer whose last byte sits right before a page that cannot be read.
struct GuardedBuffer {
  std::uint8_t* base = nullptr;
  std::size_t mapped = 0;
  std::span<std::uint8_t> bytes;
  explicit GuardedBuffer(std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds n up to whole pages; with 4096-byte pages and n = 5000 the body is 8192 bytes, 12288
    // are mapped, and the span starts at base + 3192.
    const std::size_t body = (n + page - 1) / page * page;
    mapped = body + page;
    void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    base = static_cast<std::uint8_t*>(m);
    // The page after the body becomes unreadable, so any read past the span's last byte faults.
    EXPECT_EQ(mprotect(base + body, page, PROT_NONE), 0);
    bytes = {base + body - n, n};
  }
  ~GuardedBuffer() { munmap(base, mapped); }
};

TEST(ConvertTest, OddPictureEndingAtAGuardPage) {
  // 641 × 361: the last column and row are dropped, yet the buffer must hold the whole last
  // pixel (640, 360); nothing beyond it is there at all.
  const std::uint32_t w = 641, h = 361, stride = w * 4 + 8;
  // With stride 2572, need = 360 × 2572 + 2564: the last pixel, (640, 360), ends exactly at the
  // guard page.
  const std::size_t need = std::size_t{h - 1} * stride + 4 * w;
  GuardedBuffer g(need);
  std::fill(g.bytes.begin(), g.bytes.end(), 0x40);
  for (auto layout : {PixelLayout::bgrx, PixelLayout::rgba}) {
    Buf i420, nv12;
    ASSERT_TRUE(to_i420_parallel({g.bytes, w, h, stride, layout}, i420));
    ASSERT_TRUE(to_nv12_parallel({g.bytes, w, h, stride, layout}, nv12));
    // 640 × 360 × 3/2 = 345600.
    EXPECT_EQ(i420.size(), 345600u);
    EXPECT_EQ(nv12.size(), 345600u);
  }
  // Dropping the first byte leaves the buffer one byte short of the last pixel, so the picture
  // must be refused without reading past the end.
  const std::span<const std::uint8_t> shorter = g.bytes.subspan(1);
  Buf out = {1, 2, 3};
  auto r = to_i420_parallel({shorter, w, h, stride, PixelLayout::bgrx}, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "imagen incompleta");
  EXPECT_FALSE(to_nv12_parallel({shorter, w, h, stride, PixelLayout::bgrx}, out).has_value());
}

TEST(ConvertTest, PicturesBelowTwoByTwoOrShortI420AreRefused) {
  const Buf px(64, 0);
  Buf out;
  // 1 × 4 and 4 × 1 fall below 2 × 2, as does the 1 × 1 I420; a 7 × 5 I420 needs 35 + 2 × 12 = 59
  // bytes and is given 58.
  for (const VideoImage& img : {VideoImage{px, 1, 4, 16, PixelLayout::bgrx},
                                VideoImage{px, 4, 1, 16, PixelLayout::bgrx},
                                VideoImage{px, 1, 1, 0, PixelLayout::i420},
                                VideoImage{std::span(px).first(59 - 1), 7, 5, 0, PixelLayout::i420}}) {
    auto r = to_i420_parallel(img, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "imagen incompleta");
    EXPECT_FALSE(to_nv12_parallel(img, out).has_value());
  }
}

TEST(ConvertTest, OddI420IsCroppedOrRepacked) {
  // 7 × 5: Y 35 bytes, then U and V of 4 × 3 each.
  Buf px(59);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i);
  const VideoImage img{px, 7, 5, 0, PixelLayout::i420};
  Buf i420, nv12;
  ASSERT_TRUE(to_i420_parallel(img, i420));
  ASSERT_TRUE(to_nv12_parallel(img, nv12));
  Buf y;
  // The Y plane keeps the first six bytes of each of the first four rows of seven.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) y.push_back(std::uint8_t(r * 7 + c));
  }
  // Chroma rows are four bytes wide: U row 0 is 35–37 and row 1 is 39–41, skipping 38 and the
  // third row 43–46; V follows the same pattern from 47.
  const Buf u = {35, 36, 37, 39, 40, 41}, v = {47, 48, 49, 51, 52, 53};
  Buf want_i420 = y, want_nv12 = y;
  want_i420.insert(want_i420.end(), u.begin(), u.end());
  want_i420.insert(want_i420.end(), v.begin(), v.end());
  for (int i = 0; i < 6; ++i) {
    want_nv12.push_back(u[i]);
    want_nv12.push_back(v[i]);
  }
  EXPECT_EQ(i420.size(), 36u);
  EXPECT_EQ(i420, want_i420);
  EXPECT_EQ(nv12, want_nv12);
}

TEST(ConvertTest, EvenI420IsCopiedByteForByte) {
  const Buf px = random_bytes(8 * 6 * 3 / 2, 4);
  // Filled with 500 bytes beforehand, so the check also shows that `out` is resized to exactly the
  // picture's 72 bytes.
  Buf out(500, 7);
  ASSERT_TRUE(to_i420_parallel({px, 8, 6, 0, PixelLayout::i420}, out));
  EXPECT_EQ(out, px);
}

// A layout value outside the named ones is refused.
TEST(ConvertTest, UnknownLayoutIsRefused) {
  const Buf px(64, 0);
  Buf out;
  EXPECT_FALSE(to_i420_parallel({px, 2, 2, 8, PixelLayout{5}}, out).has_value());
}

// 999 × 600 = 599400 stays at one worker, while 1000 × 600 = 600000 already gets four, so the
// threshold is inclusive; with 0, 1 or 2 processors the count is 2, and with 3 or 4 it follows the
// processors.
TEST(WorkerPlanTest, WorkerCount) {
  EXPECT_EQ(worker_count(640 * 360, 8), 1u);
  EXPECT_EQ(worker_count(999 * 600, 8), 1u);
  EXPECT_EQ(worker_count(1000 * 600, 8), 4u);
  for (unsigned cpus : {0u, 1u, 2u}) EXPECT_EQ(worker_count(1920 * 1080, cpus), 2u);
  EXPECT_EQ(worker_count(1920 * 1080, 3), 3u);
  EXPECT_EQ(worker_count(1920 * 1080, 4), 4u);
  EXPECT_EQ(worker_count(150000 * 4, 4), 4u);
}

struct PlanCase {
  std::uint32_t pairs;
  unsigned workers;
  std::vector<std::uint32_t> counts;
};

class PlanChunksTest : public ::testing::TestWithParam<PlanCase> {};

// Each chunk must start where the previous one ended, beginning at 0; together with the expected
// counts, this shows the chunks cover every pair with no gap or overlap.
TEST_P(PlanChunksTest, ContiguousChunks) {
  const PlanCase& c = GetParam();
  const std::vector<ChunkRange> chunks = plan_chunks(c.pairs, c.workers);
  std::vector<std::uint32_t> counts;
  std::uint32_t next = 0;
  for (const ChunkRange& r : chunks) {
    EXPECT_EQ(r.first, next);
    next += r.count;
    counts.push_back(r.count);
  }
  EXPECT_EQ(counts, c.counts);
}

// 525 / 4 rounds up to 132, leaving 129 for the last chunk; 5 / 4 rounds up to 2, so only three
// chunks exist; 2 pairs on four workers give two chunks of one; one processor still yields two
// workers, so 270 each.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanChunksTest,
    ::testing::Values(PlanCase{540, worker_count(1920 * 1080, 8), {135, 135, 135, 135}},
                      PlanCase{540, worker_count(1920 * 1080, 3), {180, 180, 180}},
                      PlanCase{540, worker_count(1920 * 1080, 1), {270, 270}},
                      PlanCase{525, 4, {132, 132, 132, 129}},
                      PlanCase{2, worker_count(150000 * 4, 4), {1, 1}},
                      PlanCase{5, 4, {2, 2, 1}},
                      PlanCase{180, worker_count(640 * 360, 8), {180}}));

}  // namespace
}  // namespace codec::convert
