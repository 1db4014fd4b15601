#include "core/client/messaging/thumbnail.h"

// jpeglib.h needs FILE and size_t declared first.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <csetjmp>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace client {
namespace {

constexpr int kSizes[] = {360, 240, 160};

// 8-bit RGBA, rows top to bottom.
struct Image {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::vector<std::uint8_t> rgba;
};

bool too_big(std::uint64_t w, std::uint64_t h, std::uint64_t limit) {
  return w == 0 || h == 0 || w * h * 4 > limit;
}

bool starts_with(std::span<const std::uint8_t> d, std::string_view sig, std::size_t at = 0) {
  return d.size() >= at + sig.size() && std::memcmp(d.data() + at, sig.data(), sig.size()) == 0;
}

std::optional<Image> decode_png(std::span<const std::uint8_t> d, std::uint64_t limit) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, d.data(), d.size())) return std::nullopt;
  if (too_big(img.width, img.height, limit)) {
    png_image_free(&img);
    return std::nullopt;
  }
  img.format = PNG_FORMAT_RGBA;
  Image out{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// Kept free of objects with destructors: longjmp leaves this frame.
bool decode_jpeg_into(std::span<const std::uint8_t> d, std::uint64_t limit, Image& out) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, d.data(), static_cast<unsigned long>(d.size()));
  jpeg_read_header(&info, TRUE);
  if (too_big(info.image_width, info.image_height, limit)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out.w = info.output_width;
  out.h = info.output_height;
  out.rgba.resize(std::size_t{out.w} * out.h * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgba.data() + std::size_t{info.output_scanline} * out.w * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

std::optional<Image> decode_jpeg(std::span<const std::uint8_t> d, std::uint64_t limit) {
  Image out;
  if (!decode_jpeg_into(d, limit, out)) return std::nullopt;
  return out;
}

struct GifInput {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* buf, int len) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), in->data.size() - in->pos);
  std::memcpy(buf, in->data.data() + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

std::optional<Image> decode_gif(std::span<const std::uint8_t> d, std::uint64_t limit) {
  GifInput in{d};
  int error = 0;
  GifFileType* gif = DGifOpen(&in, gif_read, &error);
  if (!gif) return std::nullopt;
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guard(gif, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  if (too_big(static_cast<std::uint64_t>(gif->SWidth), static_cast<std::uint64_t>(gif->SHeight),
              limit))
    return std::nullopt;
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) return std::nullopt;
  const SavedImage& frame = gif->SavedImages[0];
  const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (!map) return std::nullopt;
  int transparent = NO_TRANSPARENT_COLOR;
  GraphicsControlBlock gcb;
  if (DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  Image out{static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight), {}};
  out.rgba.assign(std::size_t{out.w} * out.h * 4, 0);
  const auto& desc = frame.ImageDesc;
  for (int y = 0; y < desc.Height; ++y) {
    for (int x = 0; x < desc.Width; ++x) {
      int sx = desc.Left + x, sy = desc.Top + y;
      if (sx < 0 || sy < 0 || sx >= gif->SWidth || sy >= gif->SHeight) continue;
      int idx = frame.RasterBits[y * desc.Width + x];
      if (idx == transparent || idx >= map->ColorCount) continue;
      std::uint8_t* px = out.rgba.data() + (std::size_t(sy) * out.w + std::size_t(sx)) * 4;
      px[0] = map->Colors[idx].Red;
      px[1] = map->Colors[idx].Green;
      px[2] = map->Colors[idx].Blue;
      px[3] = 255;
    }
  }
  return out;
}

std::optional<Image> decode_webp(std::span<const std::uint8_t> d, std::uint64_t limit) {
  int w = 0, h = 0;
  if (!WebPGetInfo(d.data(), d.size(), &w, &h)) return std::nullopt;
  if (w <= 0 || h <= 0 || too_big(std::uint64_t(w), std::uint64_t(h), limit)) return std::nullopt;
  Image out{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  if (!WebPDecodeRGBAInto(d.data(), d.size(), out.rgba.data(), out.rgba.size(), w * 4))
    return std::nullopt;
  return out;
}

std::optional<Image> decode_bmp(std::span<const std::uint8_t> d, std::uint64_t limit) {
  if (d.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(d.data(), static_cast<int>(d.size()), &w, &h, &comp)) return std::nullopt;
  if (w <= 0 || h <= 0 || too_big(std::uint64_t(w), std::uint64_t(h), limit)) return std::nullopt;
  stbi_uc* px = stbi_load_from_memory(d.data(), static_cast<int>(d.size()), &w, &h, &comp, 4);
  if (!px) return std::nullopt;
  Image out{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(px, px + std::size_t(w) * h * 4)};
  stbi_image_free(px);
  return out;
}

std::optional<Image> decode(std::span<const std::uint8_t> d, std::uint64_t limit) {
  if (starts_with(d, "\x89PNG\r\n\x1a\n")) return decode_png(d, limit);
  if (starts_with(d, "\xff\xd8\xff")) return decode_jpeg(d, limit);
  if (starts_with(d, "GIF87a") || starts_with(d, "GIF89a")) return decode_gif(d, limit);
  if (starts_with(d, "RIFF") && starts_with(d, "WEBP", 8)) return decode_webp(d, limit);
  if (starts_with(d, "BM")) return decode_bmp(d, limit);
  return std::nullopt;
}

// RGB of the picture at the new size: each output pixel averages the source block it covers
// when shrinking; neighbouring pixels are blended when enlarging.
std::vector<std::uint8_t> resample(const Image& src, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3);
  const double sx = double(src.w) / w, sy = double(src.h) / h;
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    return src.rgba.data() + (std::size_t{y} * src.w + x) * 4;
  };
  if (w <= src.w && h <= src.h) {
    for (std::uint32_t y = 0; y < h; ++y) {
      auto y0 = std::uint32_t(y * sy), y1 = std::max(y0 + 1, std::uint32_t(std::ceil((y + 1) * sy)));
      y1 = std::min(y1, src.h);
      for (std::uint32_t x = 0; x < w; ++x) {
        auto x0 = std::uint32_t(x * sx), x1 = std::max(x0 + 1, std::uint32_t(std::ceil((x + 1) * sx)));
        x1 = std::min(x1, src.w);
        std::uint64_t sum[3] = {0, 0, 0};
        for (auto yy = y0; yy < y1; ++yy)
          for (auto xx = x0; xx < x1; ++xx)
            for (int c = 0; c < 3; ++c) sum[c] += at(xx, yy)[c];
        const std::uint64_t n = std::uint64_t(y1 - y0) * (x1 - x0);
        for (int c = 0; c < 3; ++c) out[(std::size_t{y} * w + x) * 3 + c] = std::uint8_t((sum[c] + n / 2) / n);
      }
    }
    return out;
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(src.h - 1));
    auto y0 = std::uint32_t(fy), y1 = std::min(y0 + 1, src.h - 1);
    double ty = fy - y0;
    for (std::uint32_t x = 0; x < w; ++x) {
      double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(src.w - 1));
      auto x0 = std::uint32_t(fx), x1 = std::min(x0 + 1, src.w - 1);
      double tx = fx - x0;
      for (int c = 0; c < 3; ++c) {
        double top = at(x0, y0)[c] * (1 - tx) + at(x1, y0)[c] * tx;
        double bottom = at(x0, y1)[c] * (1 - tx) + at(x1, y1)[c] * tx;
        out[(std::size_t{y} * w + x) * 3 + c] = std::uint8_t(std::lround(top * (1 - ty) + bottom * ty));
      }
    }
  }
  return out;
}

bool encode_jpeg_into(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                      unsigned char** buf, unsigned long* len) {
  jpeg_compress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, buf, len);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kThumbnailQuality, TRUE);
  for (int i = 0; i < info.num_components; ++i) {
    info.comp_info[i].h_samp_factor = 1;
    info.comp_info[i].v_samp_factor = 1;
  }
  info.optimize_coding = FALSE;
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(rgb.data()) + std::size_t{info.next_scanline} * w * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

std::optional<base::Bytes> encode_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                                       std::uint32_t h) {
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  bool ok = encode_jpeg_into(rgb, w, h, &buf, &len);
  std::optional<base::Bytes> out;
  if (ok) out = base::Bytes(buf, buf + len);
  std::free(buf);
  return out;
}

}  // namespace

std::optional<Thumbnail> make_thumbnail(std::span<const std::uint8_t> content) {
  return make_thumbnail(content, kMaxDecodeBytes);
}

std::optional<Thumbnail> make_thumbnail(std::span<const std::uint8_t> content,
                                        std::uint64_t max_decode_bytes) {
  auto img = decode(content, std::min(max_decode_bytes, kMaxDecodeBytes));
  if (!img) return std::nullopt;
  for (int n : kSizes) {
    const double ratio = std::min(double(n) / img->w, double(n) / img->h);
    const auto w = std::uint32_t(std::max(1.0, std::round(img->w * ratio)));
    const auto h = std::uint32_t(std::max(1.0, std::round(img->h * ratio)));
    auto jpeg = encode_jpeg(resample(*img, w, h), w, h);
    if (!jpeg || jpeg->size() > kMaxThumbnail) continue;
    return Thumbnail{std::move(*jpeg), img->w, img->h};
  }
  return std::nullopt;
}

}  // namespace client
