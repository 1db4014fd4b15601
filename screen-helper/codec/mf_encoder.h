// The system's H.264 encoders, on two paths: the software path "mf-sw" is x264; the hardware
// path is VA-API through libavcodec's h264_vaapi on the render node VOKRA_SCREEN_VAAPI_DEVICE
// (default /dev/dri/renderD128), named after the driver's vendor string. Both encode NV12 at
// the picture's even size for interactive use: constant bit rate, no B pictures, Main
// profile, key frames only at the start, after a size change and when forced. A size change
// re-opens the encoder on the same path; a failed re-opening leaves the old one in place.
// Owned and used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "screen-helper/codec/codec.h"
#include "screen-helper/codec/convert.h"

struct x264_t;
struct x264_param_t;
struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace codec::mf {

inline constexpr const char* kVaapiDeviceVariable = "VOKRA_SCREEN_VAAPI_DEVICE";
inline constexpr const char* kDefaultVaapiDevice = "/dev/dri/renderD128";

// The name a hardware encoder goes by, from its driver's friendly name: "mf-qsv" (Intel,
// tested first), "mf-nvenc", "mf-amf" or "mf-hw".
std::string hardware_name(std::string_view friendly);

// The x264 parameters of the software path for `params` (even size): false when x264 refuses
// its preset or profile.
bool x264_settings(const EncodeParams& params, x264_param_t* out);

// Fails with "no hay codificador H.264 de Media Foundation" when x264 does not open.
class SoftwareEncoder final : public Encoder {
 public:
  static base::Result<std::unique_ptr<SoftwareEncoder>> open(const EncodeParams& params);
  ~SoftwareEncoder() override;

  std::string name() const override { return "mf-sw"; }
  bool is_hardware() const override { return false; }
  base::Result<std::optional<EncodedFrame>> encode(const VideoImage& image, bool force_key) override {
    return encode_frame(image, force_key);
  }
  void set_bitrate(std::uint32_t kbps) override;
  base::Result<std::optional<EncodedFrame>> encode_frame(const VideoImage& image, bool force_key);
  // Trades every state with `other`, the conversion's threads aside: how a re-opened encoder
  // takes the old one's place.
  void swap(SoftwareEncoder& other) noexcept;

  // In 100 ns units: the time stamped on the next picture, and the step between two.
  std::int64_t next_sample_time() const { return next_sample_time_; }
  std::int64_t frame_duration() const { return frame_duration_; }

 private:
  SoftwareEncoder() = default;

  x264_t* x264_ = nullptr;
  EncodeParams params_;  // width and height even
  std::int64_t next_sample_time_ = 0;
  std::int64_t frame_duration_ = 0;
  std::vector<std::uint8_t> scratch_;
  convert::Workers workers_;  // the conversion's threads, kept from picture to picture
};

// Fails with "no hay codificador H.264 por hardware" (cause: libavutil's or libva's text) when
// the render node or an H.264 encode entry point on it cannot be reached.
class HardwareEncoder final : public Encoder {
 public:
  static base::Result<std::unique_ptr<HardwareEncoder>> open(const EncodeParams& params);
  ~HardwareEncoder() override;

  std::string name() const override { return name_; }
  bool is_hardware() const override { return true; }
  base::Result<std::optional<EncodedFrame>> encode(const VideoImage& image, bool force_key) override {
    return encode_frame(image, force_key);
  }
  void set_bitrate(std::uint32_t kbps) override;
  base::Result<std::optional<EncodedFrame>> encode_frame(const VideoImage& image, bool force_key);
  // As SoftwareEncoder::swap.
  void swap(HardwareEncoder& other) noexcept;

 private:
  HardwareEncoder() = default;

  std::string name_;
  AVBufferRef* device_ = nullptr;
  AVBufferRef* frames_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* upload_ = nullptr;
  AVPacket* packet_ = nullptr;
  EncodeParams params_;
  std::int64_t next_sample_time_ = 0;
  std::int64_t frame_duration_ = 0;
  std::vector<std::uint8_t> scratch_;
  convert::Workers workers_;  // the conversion's threads, kept from picture to picture
};

// `software` false: the hardware path; true: the software path.
base::Result<std::unique_ptr<Encoder>> open_encoder(const EncodeParams& params, bool software);

}  // namespace codec::mf
