// The system H.264 decoder "mf-h264": libavcodec's h264 decoder in low-delay mode with slice
// threads only (frame threads would hold a picture back), delivering NV12. Each call sends one
// access unit and drains every picture ready, handing back only the newest, so a decoder that
// falls behind skips pictures instead of queueing them.
// The stream is a peer's: pictures above 4096 × 2304 pixels are refused by libavcodec itself
// (its max_pixels bound), and every copy is checked against the frame's own buffers.
// Owned and used by one thread at a time.
#pragma once

#include <memory>

#include "base/result.h"
#include "screen-helper/codec/codec.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace codec::mf {

class MfDecoder final : public Decoder {
 public:
  // Fails with "decodificador h264 de libavcodec" when libavcodec has no h264 decoder or it
  // does not open (cause: libavcodec's text).
  static base::Result<std::unique_ptr<MfDecoder>> open();
  ~MfDecoder() override;

  std::string name() const override { return "mf-h264"; }
  base::Result<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> access_unit) override {
    return decode_frame(access_unit);
  }
  base::Result<std::optional<DecodedPicture>> decode_frame(std::span<const std::uint8_t> access_unit);

 private:
  MfDecoder() = default;
  // Receives every picture ready, keeping the newest in `kept`.
  base::Result<void> drain(std::optional<DecodedPicture>& kept);

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

base::Result<std::unique_ptr<Decoder>> open_decoder();

// The NV12 picture of one decoded 4:2:0 picture (planar Y, U, V at their line sizes, each
// plane inside its buffer of `plane_bytes`): Y rows at the luma stride, then ⌈H/2⌉ rows of
// Cb,Cr pairs at 2·⌈W/2⌉. The Y plane is shared with `y_owner`, which keeps it alive, or copied
// when there is none. "imagen decodificada incompleta" when a plane's rows do not fit.
struct PlanarView {
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int linesize[3] = {0, 0, 0};
  std::size_t plane_bytes[3] = {0, 0, 0};  // bytes from each plane's start to its buffer's end
  int width = 0;
  int height = 0;
};
base::Result<DecodedPicture> nv12_picture(const PlanarView& view, std::shared_ptr<const void> y_owner = nullptr);

}  // namespace codec::mf
