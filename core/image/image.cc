/*
 * Decodes PNG, JPEG, GIF, WebP and BMP bytes into 8-bit RGBA Image values, resamples them, and
 * encodes JPEG and PNG. decode picks a decoder from sniff's verdict on the leading bytes. Each
 * decoder reads the announced sides first and refuses them through too_big before it allocates
 * pixels. With DecodeOptions::orient set, the PNG, JPEG and WebP decoders find an EXIF block, read
 * its tag with exif_orientation and pass the pixels to orient; GIF and BMP are never turned. The
 * JPEG paths report libjpeg errors by longjmp back to a setjmp in the same function, which
 * destroys the codec state and returns false.
 */
#include "core/image/image.h"

// jpeglib.h needs FILE and size_t declared first.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace image {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool too_big(std::uint64_t w, std::uint64_t h, const Limits& l) {
  // Zero sides, either side above max_side, or an RGBA size above max_bytes are refused; with
  // max_bytes left at 0, every picture is refused. Example: 3×2 needs 24 bytes, so max_bytes 23
  // refuses it and 24 passes.
  return w == 0 || h == 0 || w > l.max_side || h > l.max_side || w * h * 4 > l.max_bytes;
}

bool starts_with(Bytes d, std::string_view sig, std::size_t at = 0) {
  // A span too short to hold sig at offset at is a plain false, so callers need no length check of
  // their own.
  return d.size() >= at + sig.size() && std::memcmp(d.data() + at, sig.data(), sig.size()) == 0;
}

// The orientation tag (1..8) of an EXIF block with or without its "Exif\0\0" head; 1 when
// absent or unreadable.
int exif_orientation(Bytes block) {
  static constexpr std::string_view kHead("Exif\0\0", 6);
  std::vector<std::uint8_t> data;
  // libexif expects the six-byte head, so a bare TIFF block, as PNG eXIf chunks carry, gets it
  // prepended; a block that already has it is copied unchanged.
  if (!starts_with(block, kHead)) data.assign(kHead.begin(), kHead.end());
  data.insert(data.end(), block.begin(), block.end());
  ExifData* exif = exif_data_new_from_data(data.data(), static_cast<unsigned int>(data.size()));
  if (!exif) return 1;
  int value = 1;
  if (ExifEntry* e = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION)) {
    // Only a SHORT entry is read, in the block's own byte order; any other format keeps the
    // default 1.
    if (e->format == EXIF_FORMAT_SHORT && e->components >= 1) {
      value = exif_get_short(e->data, exif_data_get_byte_order(exif));
    }
  }
  exif_data_unref(exif);
  // Values outside 1..8 fall back to 1, so orient never meets an unknown case.
  return value >= 1 && value <= 8 ? value : 1;
}

// The picture turned upright from EXIF orientation `o`.
Image orient(Image src, int o) {
  // Values at or below 1 are upright already and pass through without a copy.
  if (o <= 1) return src;
  // Orientations 5 to 8 transpose, so the output's sides are the source's swapped.
  const bool swap = o >= 5;
  Image out{swap ? src.h : src.w, swap ? src.w : src.h, {}};
  out.rgba.resize(src.rgba.size());
  const std::uint32_t W = src.w, H = src.h;
  for (std::uint32_t y = 0; y < out.h; ++y) {
    for (std::uint32_t x = 0; x < out.w; ++x) {
      // The switch finds the source pixel each output pixel comes from. Example for 6 on a 3×2
      // source: the output is 2×3, and output (0,0) reads sx 0, sy 1, the first pixel of the lower
      // row.
      std::uint32_t sx = x, sy = y;
      switch (o) {
        case 2: sx = W - 1 - x; break;
        case 3: sx = W - 1 - x; sy = H - 1 - y; break;
        case 4: sy = H - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = H - 1 - x; break;
        case 7: sx = W - 1 - y; sy = H - 1 - x; break;
        case 8: sx = W - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(out.rgba.data() + (std::size_t{y} * out.w + x) * 4,
                  src.rgba.data() + (std::size_t{sy} * W + sx) * 4, 4);
    }
  }
  return out;
}

// The eXIf chunk of a PNG, read from the chunk list before the first IDAT.
Bytes png_exif(Bytes d) {
  // Chunks start after the 8-byte signature; each is a 4-byte big-endian length, a 4-byte type,
  // the data and a 4-byte CRC, hence the 12 bytes around len.
  std::size_t pos = 8;
  while (pos + 12 <= d.size()) {
    const std::uint32_t len = (std::uint32_t(d[pos]) << 24) | (std::uint32_t(d[pos + 1]) << 16) |
                              (std::uint32_t(d[pos + 2]) << 8) | d[pos + 3];
    // The subtraction cannot wrap because the loop guard keeps pos + 12 within size; a chunk
    // running past the end stops the walk.
    if (len > d.size() - pos - 12) break;
    // The walk ends at the first IDAT, so an eXIf placed after it leaves the picture unturned.
    if (starts_with(d, "IDAT", pos + 4)) break;
    if (starts_with(d, "eXIf", pos + 4)) return d.subspan(pos + 8, len);
    pos += 12 + std::size_t{len};
  }
  return {};
}

std::optional<Image> decode_png(Bytes d, const DecodeOptions& o) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, d.data(), d.size())) return std::nullopt;
  if (too_big(img.width, img.height, o.limits)) {
    png_image_free(&img);
    return std::nullopt;
  }
  // Setting format before PNG_IMAGE_SIZE sizes the buffer for 4-byte RGBA pixels; the zero stride
  // below means rows packed at width × 4.
  img.format = PNG_FORMAT_RGBA;
  Image out{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  if (o.orient) {
    if (Bytes exif = png_exif(d); !exif.empty()) return orient(std::move(out), exif_orientation(exif));
  }
  return out;
}

// mgr comes first, so the jpeg_error_mgr pointer that libjpeg holds can be cast back to the whole
// struct in jpeg_fail.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) {
  // Replaces libjpeg's exit on error: control jumps back to the setjmp of the function that set up
  // this manager.
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

int jpeg_orientation(jpeg_decompress_struct& info) {
  // The first saved APP1 marker with the EXIF head decides; when no marker has it, the result is
  // 1.
  for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
    Bytes data(m->data, m->data_length);
    if (m->marker == JPEG_APP0 + 1 && starts_with(data, std::string_view("Exif\0\0", 6))) {
      return exif_orientation(data);
    }
  }
  return 1;
}

// Picks the smallest DCT scale whose output still covers the wanted size.
void choose_scale(jpeg_decompress_struct& info, std::uint32_t min_w, std::uint32_t min_h) {
  if (min_w == 0 && min_h == 0) return;
  // Tries 1/8, then 1/4, then 1/2, keeping the first whose output covers both sides. Example:
  // 4000×3000 wanting 500×375 stops at 1/8; wanting 600×400, it stops at 1/4 (1000×750).
  for (unsigned denom : {8u, 4u, 2u}) {
    info.scale_num = 1;
    info.scale_denom = denom;
    jpeg_calc_output_dimensions(&info);
    if (info.output_width >= min_w && info.output_height >= min_h) return;
  }
  // When no reduced scale covers the wanted size, the picture decodes at full size.
  info.scale_num = 1;
  info.scale_denom = 1;
}

// Kept free of objects with destructors: longjmp leaves this frame.
bool decode_jpeg_into(Bytes d, const DecodeOptions& o, Image& out, int& orientation) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  // A non-zero return means jpeg_fail jumped back from one of the libjpeg calls below.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, d.data(), static_cast<unsigned long>(d.size()));
  // Markers must be requested before jpeg_read_header, which collects them; up to 0xFFFF bytes of
  // each APP1 are kept.
  if (o.orient) jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  if (too_big(info.image_width, info.image_height, o.limits)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  orientation = o.orient ? jpeg_orientation(info) : 1;
  if (o.fit) {
    // fit works in upright sides, but the scale applies to the stored picture, so for orientations
    // 5 to 8 the sides are swapped going into fit and swapped back coming out.
    const bool turned = orientation >= 5;
    const auto want = turned ? o.fit(info.image_height, info.image_width)
                             : o.fit(info.image_width, info.image_height);
    if (turned) {
      choose_scale(info, want.second, want.first);
    } else {
      choose_scale(info, want.first, want.second);
    }
  }
  // JCS_EXT_RGBA is a libjpeg-turbo extension that writes 4 bytes per pixel, matching Image.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  // The output sides are read only after jpeg_start_decompress, once the chosen scale has taken
  // effect.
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

std::optional<Image> decode_jpeg(Bytes d, const DecodeOptions& o) {
  Image out;
  int orientation = 1;
  if (!decode_jpeg_into(d, o, out, orientation)) return std::nullopt;
  // When orientation was not asked for it is 1, and orient returns the picture untouched.
  return orient(std::move(out), orientation);
}

struct GifInput {
  Bytes data;
  std::size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* buf, int len) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  // Copies at most what remains after pos, giving a short count at the end of the data.
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), in->data.size() - in->pos);
  std::memcpy(buf, in->data.data() + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

// Reads the first frame's rows, in file order or interlaced, into `raster`.
bool read_gif_rows(GifFileType* gif, int w, int h, std::vector<GifByteType>& raster) {
  raster.assign(std::size_t(w) * h, 0);
  if (!gif->Image.Interlace) {
    for (int y = 0; y < h; ++y) {
      if (DGifGetLine(gif, raster.data() + std::size_t(y) * w, w) != GIF_OK) return false;
    }
    return true;
  }
  // Interlaced rows arrive in four passes. Example with 10 rows: 0, 8, then 4, then 2, 6, then 1,
  // 3, 5, 7, 9.
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = kStart[pass]; y < h; y += kStep[pass]) {
      if (DGifGetLine(gif, raster.data() + std::size_t(y) * w, w) != GIF_OK) return false;
    }
  }
  return true;
}

// Only the first frame is read: the records are walked one by one up to its image, so an
// animation's later frames are never loaded.
std::optional<Image> decode_gif(Bytes d, const DecodeOptions& o) {
  GifInput in{d};
  int error = 0;
  GifFileType* gif = DGifOpen(&in, gif_read, &error);
  if (!gif) return std::nullopt;
  // The guard closes the file on every return below.
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guard(gif, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  if (too_big(static_cast<std::uint64_t>(gif->SWidth), static_cast<std::uint64_t>(gif->SHeight),
              o.limits))
    return std::nullopt;
  // Holds the index set by the last graphics control block seen before the first image; with none,
  // every index is drawn.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return std::nullopt;
    // A file that ends before any image yields nothing.
    if (type == TERMINATE_RECORD_TYPE) return std::nullopt;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return std::nullopt;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The extension's remaining sub-blocks are read and dropped until libgif gives a null ext.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return std::nullopt;
      }
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif) != GIF_OK) return std::nullopt;
  const GifImageDesc& desc = gif->Image;
  if (desc.Width <= 0 || desc.Height <= 0 ||
      too_big(std::uint64_t(desc.Width), std::uint64_t(desc.Height), o.limits))
    return std::nullopt;
  // The frame's local colour map wins over the global one; a frame with neither is refused.
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map) return std::nullopt;
  std::vector<GifByteType> raster;
  if (!read_gif_rows(gif, desc.Width, desc.Height, raster)) return std::nullopt;
  // The canvas takes the screen sides and starts as transparent black; the frame is drawn at its
  // Left/Top offset.
  Image out{static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight), {}};
  out.rgba.assign(std::size_t{out.w} * out.h * 4, 0);
  for (int y = 0; y < desc.Height; ++y) {
    for (int x = 0; x < desc.Width; ++x) {
      int sx = desc.Left + x, sy = desc.Top + y;
      // Parts of the frame that lie outside the canvas are clipped.
      if (sx < 0 || sy < 0 || sx >= gif->SWidth || sy >= gif->SHeight) continue;
      int idx = raster[std::size_t(y) * desc.Width + x];
      // Transparent indices and indices beyond the colour map stay transparent black.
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

// The first frame through the demuxer, so that an animation decodes like a still picture; the
// frame is placed on a transparent canvas of the picture's size.
std::optional<Image> decode_webp(Bytes d, const DecodeOptions& o) {
  WebPData data{d.data(), d.size()};
  std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), WebPDemuxDelete);
  if (!demux) return std::nullopt;
  const auto cw = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const auto ch = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  if (too_big(cw, ch, o.limits)) return std::nullopt;
  WebPIterator frame;
  // Frame numbers here start at 1.
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return std::nullopt;
  std::unique_ptr<WebPIterator, void (*)(WebPIterator*)> frame_guard(&frame, WebPDemuxReleaseIterator);
  const int fx = frame.x_offset, fy = frame.y_offset, fw = frame.width, fh = frame.height;
  // The frame must lie inside the canvas, because it is decoded straight into the canvas buffer.
  if (fw <= 0 || fh <= 0 || std::uint64_t(fx) + fw > cw || std::uint64_t(fy) + fh > ch)
    return std::nullopt;
  Image out{cw, ch, std::vector<std::uint8_t>(std::size_t{cw} * ch * 4, 0)};
  // The frame is written at its offset with a stride of a whole canvas row, so it lands in place
  // without a copy; room is the buffer left from that offset.
  std::uint8_t* at = out.rgba.data() + (std::size_t(fy) * cw + fx) * 4;
  const std::size_t room = out.rgba.size() - std::size_t(at - out.rgba.data());
  if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, at, room, int(cw) * 4))
    return std::nullopt;
  if (o.orient) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
      const int orientation = exif_orientation(Bytes(chunk.chunk.bytes, chunk.chunk.size));
      WebPDemuxReleaseChunkIterator(&chunk);
      return orient(std::move(out), orientation);
    }
  }
  return out;
}

std::optional<Image> decode_bmp(Bytes d, const DecodeOptions& o) {
  // stb takes the length as int, so larger inputs are refused before the cast.
  if (d.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  // Only the header is read here, so the sides are checked before stb allocates pixels.
  if (!stbi_info_from_memory(d.data(), static_cast<int>(d.size()), &w, &h, &comp)) return std::nullopt;
  if (w <= 0 || h <= 0 || too_big(std::uint64_t(w), std::uint64_t(h), o.limits)) return std::nullopt;
  // The last argument asks for 4 channels whatever the file holds.
  stbi_uc* px = stbi_load_from_memory(d.data(), static_cast<int>(d.size()), &w, &h, &comp, 4);
  if (!px) return std::nullopt;
  Image out{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(px, px + std::size_t(w) * h * 4)};
  stbi_image_free(px);
  return out;
}

// Owns the buffer that jpeg_mem_dest allocates; the destructor frees it on success and on failure
// alike.
struct JpegDest {
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  ~JpegDest() { std::free(buf); }
};

bool encode_jpeg_into(Bytes rgb, std::uint32_t w, std::uint32_t h, int quality, Chroma chroma,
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
  // jpeg_set_defaults needs in_color_space and input_components set first.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  // The defaults are 4:2:0; the full form keeps every chroma sample.
  if (chroma == Chroma::full) {
    for (int i = 0; i < info.num_components; ++i) {
      info.comp_info[i].h_samp_factor = 1;
      info.comp_info[i].v_samp_factor = 1;
    }
  }
  info.optimize_coding = FALSE;
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg takes non-const rows; they are only read.
    JSAMPROW row = const_cast<std::uint8_t*>(rgb.data()) + std::size_t{info.next_scanline} * w * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

// The checks run in order and the first match wins; WebP needs the RIFF head at offset 0 and its
// form type at 8.
std::optional<Format> sniff(Bytes d) {
  if (starts_with(d, "\x89PNG\r\n\x1a\n")) return Format::png;
  if (starts_with(d, "\xff\xd8\xff")) return Format::jpeg;
  if (starts_with(d, "GIF87a") || starts_with(d, "GIF89a")) return Format::gif;
  if (starts_with(d, "RIFF") && starts_with(d, "WEBP", 8)) return Format::webp;
  if (starts_with(d, "BM")) return Format::bmp;
  return std::nullopt;
}

std::optional<Image> decode(Bytes d, const DecodeOptions& options) {
  auto format = sniff(d);
  if (!format) return std::nullopt;
  switch (*format) {
    case Format::png: return decode_png(d, options);
    case Format::jpeg: return decode_jpeg(d, options);
    case Format::gif: return decode_gif(d, options);
    case Format::webp: return decode_webp(d, options);
    case Format::bmp: return decode_bmp(d, options);
  }
  // Reached only for a Format value outside the enumerators.
  return std::nullopt;
}

std::vector<std::uint8_t> resample(const Image& src, std::uint32_t w, std::uint32_t h,
                                   int channels) {
  const std::size_t nc = static_cast<std::size_t>(channels);
  std::vector<std::uint8_t> out(std::size_t{w} * h * nc);
  const double sx = double(src.w) / w, sy = double(src.h) / h;
  // Points at an RGBA source pixel; only its first nc bytes are read, so channels 3 drops alpha.
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    return src.rgba.data() + (std::size_t{y} * src.w + x) * 4;
  };
  // Box averaging is used only when neither side grows; if either side grows, both axes are
  // blended.
  if (w <= src.w && h <= src.h) {
    for (std::uint32_t y = 0; y < h; ++y) {
      // Each output pixel covers source rows from floor(y·sy) to ceil((y+1)·sy), at least one row,
      // clipped to the source. Example, 5 columns to 2: sx is 2.5, so column 0 averages source
      // 0..2 and column 1 averages 2..4, and column 2 counts in both.
      auto y0 = std::uint32_t(y * sy), y1 = std::max(y0 + 1, std::uint32_t(std::ceil((y + 1) * sy)));
      y1 = std::min(y1, src.h);
      for (std::uint32_t x = 0; x < w; ++x) {
        auto x0 = std::uint32_t(x * sx), x1 = std::max(x0 + 1, std::uint32_t(std::ceil((x + 1) * sx)));
        x1 = std::min(x1, src.w);
        std::uint64_t sum[4] = {0, 0, 0, 0};
        for (auto yy = y0; yy < y1; ++yy)
          for (auto xx = x0; xx < x1; ++xx)
            for (std::size_t c = 0; c < nc; ++c) sum[c] += at(xx, yy)[c];
        const std::uint64_t n = std::uint64_t(y1 - y0) * (x1 - x0);
        for (std::size_t c = 0; c < nc; ++c)
          out[(std::size_t{y} * w + x) * nc + c] = std::uint8_t((sum[c] + n / 2) / n);
      }
    }
    return out;
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    // Output pixel centres map onto source centres, clamped to the edges. Example, 2 columns to 4:
    // column 0 maps to -0.25 and clamps to 0; column 1 maps to 0.25 and blends source 0 and 1 at
    // 3:1.
    double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(src.h - 1));
    auto y0 = std::uint32_t(fy), y1 = std::min(y0 + 1, src.h - 1);
    double ty = fy - y0;
    for (std::uint32_t x = 0; x < w; ++x) {
      double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(src.w - 1));
      auto x0 = std::uint32_t(fx), x1 = std::min(x0 + 1, src.w - 1);
      double tx = fx - x0;
      for (std::size_t c = 0; c < nc; ++c) {
        double top = at(x0, y0)[c] * (1 - tx) + at(x1, y0)[c] * tx;
        double bottom = at(x0, y1)[c] * (1 - tx) + at(x1, y1)[c] * tx;
        out[(std::size_t{y} * w + x) * nc + c] = std::uint8_t(std::lround(top * (1 - ty) + bottom * ty));
      }
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(Bytes rgb, std::uint32_t w, std::uint32_t h,
                                                     int quality, Chroma chroma) {
  // An empty picture or a buffer shorter than w × h × 3 bytes is refused before libjpeg sees it.
  if (w == 0 || h == 0 || rgb.size() < std::size_t{w} * h * 3) return std::nullopt;
  JpegDest dest;
  if (!encode_jpeg_into(rgb, w, h, quality, chroma, &dest.buf, &dest.len)) return std::nullopt;
  return std::vector<std::uint8_t>(dest.buf, dest.buf + dest.len);
}

std::optional<std::vector<std::uint8_t>> encode_png(Bytes rgba, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0 || rgba.size() < std::size_t{w} * h * 4) return std::nullopt;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This call only measures: it stores the byte count the encoder needs in size.
  if (!png_image_write_get_memory_size(img, size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return std::nullopt;
  }
  // The second call sets size to the bytes actually written.
  out.resize(size);
  return out;
}

bool has_alpha(const Image& img) {
  // Only each pixel's alpha byte is visited; an empty picture gives false.
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) {
    if (img.rgba[i] != 255) return true;
  }
  return false;
}

}  // namespace image
