/*
 * Shrinks an image with four bytes per pixel into a small packed RGB buffer, averaging a sparse
 * grid of samples in each output pixel's source box, then compresses that buffer to JPEG in memory
 * with libjpeg. encode_thumbnail validates the image and does the averaging. encode_rgb runs the
 * libjpeg steps inside a JpegJob, whose error manager turns libjpeg's fatal errors into a longjmp
 * back into encode_rgb. encode_rgb then returns false, and the message left in the job becomes the
 * caller's error.
 */
#include "screen-helper/codec/thumbnail.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace codec {
namespace {

constexpr const char* kIncomplete = "imagen incompleta";

// libjpeg reports errors through a callback that must not return: it jumps back to the encoder.
struct JpegError {
  jpeg_error_mgr mgr;
  // Jump target, set by encode_rgb before any libjpeg call that can fail.
  std::jmp_buf back;
  // Filled just before the jump; encode_thumbnail reads it after encode_rgb returns false.
  char text[JMSG_LENGTH_MAX];
};

// The cast works because mgr is JpegError's first member, so c->err points at the whole struct.
[[noreturn]] void on_jpeg_error(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->back, 1);
}

// Everything that must survive the jump lives here, outside the function that sets it up.
struct JpegJob {
  jpeg_compress_struct c{};
  JpegError err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  ~JpegJob() {
    jpeg_destroy_compress(&c);
    // Frees the output buffer that jpeg_mem_dest set up, including when compression stopped
    // partway.
    std::free(out);
  }
};

bool encode_rgb(JpegJob& job, const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, int quality) {
  job.c.err = jpeg_std_error(&job.err.mgr);
  job.err.mgr.error_exit = on_jpeg_error;
  // Execution resumes here with a nonzero value after any libjpeg error, so a failure in any later
  // step ends as a false return.
  if (setjmp(job.err.back)) return false;
  jpeg_create_compress(&job.c);
  jpeg_mem_dest(&job.c, &job.out, &job.out_size);
  job.c.image_width = w;
  job.c.image_height = h;
  job.c.input_components = 3;
  job.c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&job.c);
  jpeg_set_quality(&job.c, quality, TRUE);
  jpeg_start_compress(&job.c, TRUE);
  while (job.c.next_scanline < job.c.image_height) {
    // Rows are handed over one at a time from the packed buffer of w*3 bytes per row;
    // next_scanline advances by one per written row.
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + std::size_t{job.c.next_scanline} * w * 3);
    jpeg_write_scanlines(&job.c, &row, 1);
  }
  jpeg_finish_compress(&job.c);
  return true;
}

// The source span [first, last) of output index `i` along one axis, and its sample step.
struct Span {
  std::uint32_t first, last, step;
};
// For example, i=5 with scale 8 gives first 40, last 48 and step 2, so the samples are 40, 42, 44
// and 46. last is kept at least one past first and at most size.
Span span_of(std::uint32_t i, float scale, std::uint32_t size) {
  const auto first = static_cast<std::uint32_t>(static_cast<float>(i) * scale);
  auto last = static_cast<std::uint32_t>(static_cast<float>(i + 1) * scale);
  last = std::min(std::max(last, first + 1), size);
  // The step is a quarter of the span, but at least 1. For example, a span of 3 gives step 1, so
  // all three indices are sampled.
  return {first, last, std::max<std::uint32_t>((last - first) / 4, 1)};
}

}  // namespace

base::Result<Thumbnail> encode_thumbnail(const VideoImage& image, std::uint32_t max_width, std::uint8_t quality) {
  const auto layout = static_cast<std::uint8_t>(image.layout);
  const std::uint64_t w = image.width, h = image.height, stride = image.stride;
  // Checks in 64 bits so large sizes cannot wrap. For example, 16×17 with stride 64 needs 16*64+64
  // = 1088 bytes.
  if (layout > 3 || w == 0 || h == 0 || stride < w * 4 || image.pixels.size() < (h - 1) * stride + w * 4) {
    return base::fail(base::Error(kIncomplete));
  }
  // Layouts 2 and 3 carry red in the first byte, and layouts 0 and 1 in the third. The fourth byte
  // is never read.
  const bool red_first = layout >= 2;
  const std::uint32_t m = std::max<std::uint32_t>(max_width, 16);
  // For example, 2560 wide with max 320 gives scale 8 and a 320×180 thumbnail. A width below m
  // gives scale 1, so the size is kept.
  const float scale = std::max(static_cast<float>(image.width) / static_cast<float>(m), 1.0f);
  const auto tw = std::max<std::uint32_t>(static_cast<std::uint32_t>(static_cast<float>(image.width) / scale), 1);
  // For example, a 1000×1 image at scale 3.125 gives a height of 0.32, which truncates to 0 and is
  // raised to 1.
  const auto th = std::max<std::uint32_t>(static_cast<std::uint32_t>(static_cast<float>(image.height) / scale), 1);

  std::vector<std::uint8_t> rgb(std::size_t{tw} * th * 3, 0);
  for (std::uint32_t y = 0; y < th; ++y) {
    const Span sy = span_of(y, scale, image.height);
    for (std::uint32_t x = 0; x < tw; ++x) {
      const Span sx = span_of(x, scale, image.width);
      std::uint64_t r = 0, g = 0, b = 0, n = 0;
      for (std::uint32_t row = sy.first; row < sy.last; row += sy.step) {
        const std::uint8_t* line = image.pixels.data() + std::size_t{row} * stride;
        for (std::uint32_t col = sx.first; col < sx.last; col += sx.step) {
          const std::uint8_t* px = line + std::size_t{col} * 4;
          r += red_first ? px[0] : px[2];
          g += px[1];
          b += red_first ? px[2] : px[0];
          ++n;
        }
      }
      std::uint8_t* out = rgb.data() + (std::size_t{y} * tw + x) * 3;
      // n is never 0, because every span holds at least one index and its first index is always
      // sampled.
      out[0] = static_cast<std::uint8_t>(r / n);
      out[1] = static_cast<std::uint8_t>(g / n);
      out[2] = static_cast<std::uint8_t>(b / n);
    }
  }

  JpegJob job;
  if (!encode_rgb(job, rgb, tw, th, quality)) return base::fail(base::Error(job.err.text));
  Thumbnail t;
  t.jpeg.assign(job.out, job.out + job.out_size);
  t.width = tw;
  t.height = th;
  return t;
}

}  // namespace codec
