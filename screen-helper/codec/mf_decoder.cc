#include "screen-helper/codec/mf_decoder.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "screen-helper/codec/av_log.h"

namespace codec::mf {
namespace {

constexpr const char* kNoDecoder = "decodificador h264 de libavcodec";
constexpr const char* kUnsupportedFormat = "formato de imagen decodificada no admitido";

// Bytes from `p` to the end of the frame buffer that holds it; 0 when none does.
std::size_t bytes_after(const AVFrame* f, const std::uint8_t* p) {
  for (const AVBufferRef* b : f->buf) {
    if (b && p >= b->data && p < b->data + b->size) return static_cast<std::size_t>(b->data + b->size - p);
  }
  return 0;
}

}  // namespace

base::Result<DecodedPicture> nv12_picture(const PlanarView& v, std::shared_ptr<const void> y_owner) {
  const std::int64_t w = v.width, h = v.height;
  if (w <= 0 || h <= 0) return base::fail(base::Error(kDecodedIncomplete));
  if (static_cast<std::uint64_t>(w * h) > kMaxDecodedPixels) return base::fail(base::Error(kPictureTooLarge));
  const std::int64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const std::int64_t rows[3] = {h, ch, ch}, widths[3] = {w, cw, cw};
  for (int p = 0; p < 3; ++p) {
    const std::int64_t ls = v.linesize[p];
    // The whole Y plane is handed out at its stride, so all of its rows must lie in the
    // buffer; chroma rows are read only up to the picture's width.
    const std::int64_t needed = p == 0 ? ls * rows[p] : ls * (rows[p] - 1) + widths[p];
    if (!v.planes[p] || ls < widths[p] || static_cast<std::uint64_t>(needed) > v.plane_bytes[p]) {
      return base::fail(base::Error(kDecodedIncomplete));
    }
  }
  DecodedPicture pic;
  const std::span<const std::uint8_t> y(v.planes[0], static_cast<std::size_t>(v.linesize[0] * h));
  if (y_owner) {
    pic.y = PlaneBytes(std::move(y_owner), y);
  } else {
    pic.y = std::vector<std::uint8_t>(y.begin(), y.end());
  }
  pic.stride_y = static_cast<std::size_t>(v.linesize[0]);
  pic.stride_u = static_cast<std::size_t>(2 * cw);
  // Every byte is written below, so the plane is not cleared first.
  const std::size_t chroma_bytes = static_cast<std::size_t>(2 * cw * ch);
  std::shared_ptr<std::uint8_t[]> chroma = std::make_shared_for_overwrite<std::uint8_t[]>(chroma_bytes);
  for (std::int64_t r = 0; r < ch; ++r) {
    const std::uint8_t* cb = v.planes[1] + r * v.linesize[1];
    const std::uint8_t* cr = v.planes[2] + r * v.linesize[2];
    std::uint8_t* out = chroma.get() + r * 2 * cw;
    for (std::int64_t x = 0; x < cw; ++x) {
      out[2 * x] = cb[x];
      out[2 * x + 1] = cr[x];
    }
  }
  const std::span<const std::uint8_t> u(chroma.get(), chroma_bytes);
  pic.u = PlaneBytes(std::move(chroma), u);
  pic.width = static_cast<std::uint32_t>(w);
  pic.height = static_cast<std::uint32_t>(h);
  pic.layout = PlaneLayout::nv12;
  return pic;
}

base::Result<std::unique_ptr<MfDecoder>> MfDecoder::open() {
  route_av_log();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return base::fail(base::Error(kNoDecoder));
  std::unique_ptr<MfDecoder> d(new MfDecoder());
  d->ctx_ = avcodec_alloc_context3(codec);
  d->frame_ = av_frame_alloc();
  d->packet_ = av_packet_alloc();
  if (!d->ctx_ || !d->frame_ || !d->packet_) return base::fail(base::Error(kNoDecoder).with_cause(av_error_text(AVERROR(ENOMEM))));
  d->ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  d->ctx_->thread_type = FF_THREAD_SLICE;
  d->ctx_->thread_count = 0;
  d->ctx_->max_pixels = static_cast<std::int64_t>(kMaxDecodedPixels);
  if (const int rc = avcodec_open2(d->ctx_, codec, nullptr); rc < 0) {
    return base::fail(base::Error(kNoDecoder).with_cause(av_error_text(rc)));
  }
  return d;
}

MfDecoder::~MfDecoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

base::Result<void> MfDecoder::drain(std::optional<DecodedPicture>& kept) {
  for (;;) {
    const int rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return base::fail(av_error_text(rc));
    // The picture keeps its own reference to the frame's buffers: libavcodec never writes a
    // frame it has handed out, and allocates the next ones elsewhere while this one lives.
    AVFrame* held = av_frame_alloc();
    if (!held) {
      av_frame_unref(frame_);
      return base::fail(av_error_text(AVERROR(ENOMEM)));
    }
    av_frame_move_ref(held, frame_);
    const std::shared_ptr<const AVFrame> f(held, [](AVFrame* x) { av_frame_free(&x); });
    base::Result<DecodedPicture> pic = base::fail(base::Error(kUnsupportedFormat));
    if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
      PlanarView view;
      for (int p = 0; p < 3; ++p) {
        view.planes[p] = f->data[p];
        view.linesize[p] = f->linesize[p];
        view.plane_bytes[p] = f->data[p] ? bytes_after(f.get(), f->data[p]) : 0;
      }
      view.width = f->width;
      view.height = f->height;
      pic = nv12_picture(view, f);
    }
    if (!pic) return base::fail(std::move(pic).error());
    kept = std::move(*pic);
  }
}

base::Result<std::optional<DecodedPicture>> MfDecoder::decode_frame(std::span<const std::uint8_t> au) {
  if (au.size() > static_cast<std::size_t>(INT_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
    return base::fail(av_error_text(AVERROR(EINVAL)));
  }
  std::optional<DecodedPicture> kept;
  if (au.empty()) return kept;  // an empty packet would mean the end of the stream
  // The parser of the decoder reads up to the padding past the end, which a fresh packet has.
  if (const int rc = av_new_packet(packet_, static_cast<int>(au.size())); rc < 0) return base::fail(av_error_text(rc));
  std::memcpy(packet_->data, au.data(), au.size());
  int rc = avcodec_send_packet(ctx_, packet_);
  if (rc == AVERROR(EAGAIN)) {
    if (auto done = drain(kept); !done) {
      av_packet_unref(packet_);
      return base::fail(std::move(done).error());
    }
    rc = avcodec_send_packet(ctx_, packet_);
  }
  av_packet_unref(packet_);
  if (rc < 0) return base::fail(av_error_text(rc));
  if (auto done = drain(kept); !done) return base::fail(std::move(done).error());
  return kept;
}

base::Result<std::unique_ptr<Decoder>> open_decoder() {
  auto d = MfDecoder::open();
  if (!d) return base::fail(std::move(d).error());
  return std::unique_ptr<Decoder>(std::move(*d));
}

}  // namespace codec::mf
