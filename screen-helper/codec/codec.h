// The two interfaces behind which every H.264 encoder and decoder of the helper sits, and the
// pictures that cross them. The share loop, the viewer and the call engine hold an Encoder or a
// Decoder through std::unique_ptr and never learn which implementation it is.
// Each instance is owned and used by one thread at a time and takes no lock.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace codec {

struct EncodeParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  bool prefer_hardware = false;  // try a hardware encoder before the software ones
  bool camera = false;           // camera video rather than screen content
};

// How the bytes of a VideoImage hold its pixels. The byte values are what the pipes and
// callers pass; 0/1 and 2/3 differ only in what the ignored fourth byte means to the source.
enum class PixelLayout : std::uint8_t {
  bgrx = 0,  // four bytes: blue, green, red, ignored
  bgra = 1,
  rgbx = 2,  // four bytes: red, green, blue, ignored
  rgba = 3,
  i420 = 4,  // packed planes: Y rows of width bytes, then U and V of ⌈w/2⌉ × ⌈h/2⌉ (no stride)
};

// One picture handed to an encoder, borrowed for the call.
struct VideoImage {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes from one row to the next; four-byte layouts only
  PixelLayout layout = PixelLayout::bgrx;
};

// One H.264 access unit in Annex B form, start codes included.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool key = false;  // an IDR or I picture
};

enum class PlaneLayout : std::uint8_t {
  i420 = 0,  // y, u, v
  nv12 = 1,  // y, and u holding U and V interleaved; v unused
};

// The read-only bytes of one plane of a decoded picture: bytes of its own, or a share of a
// decoder's frame buffer, which the decoder never writes again once it has handed the frame
// out. Sharing spares the copy of every luma plane (two megabytes a 1080p picture), which cost
// as much as a fifth of the decoding itself. Copies share the same bytes.
class PlaneBytes {
 public:
  PlaneBytes() = default;
  PlaneBytes(std::vector<std::uint8_t> bytes)  // NOLINT(google-explicit-constructor): owned bytes
      : PlaneBytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  // `bytes` stay valid as long as `owner` lives.
  PlaneBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
  std::span<const std::uint8_t>::iterator begin() const { return bytes_.begin(); }
  std::span<const std::uint8_t>::iterator end() const { return bytes_.end(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  friend bool operator==(const PlaneBytes& a, const PlaneBytes& b) {
    return std::ranges::equal(a.bytes_, b.bytes_);
  }

 private:
  explicit PlaneBytes(std::shared_ptr<const std::vector<std::uint8_t>> owned)
      : owner_(owned), bytes_(*owned) {}

  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

// A decoded picture, owned by the caller. Chroma planes hold ⌈height/2⌉ rows at their stride.
struct DecodedPicture {
  PlaneBytes y, u, v;
  std::size_t stride_y = 0, stride_u = 0, stride_v = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PlaneLayout layout = PlaneLayout::i420;
};

// The largest picture a decoder hands out, and what it answers for a larger one or for a picture
// whose planes do not hold the rows it describes. A peer's stream reaches the decoders, and one
// parameter set may announce a picture of hundreds of megabytes.
inline constexpr std::uint64_t kMaxDecodedPixels = 4096ull * 2304;
inline constexpr const char* kPictureTooLarge = "imagen demasiado grande";
inline constexpr const char* kDecodedIncomplete = "imagen decodificada incompleta";

class Encoder {
 public:
  virtual ~Encoder() = default;
  // "openh264", "mf-sw" (x264), or the name the hardware path was opened under.
  virtual std::string name() const = 0;
  virtual bool is_hardware() const = 0;
  // Encodes `image` (any PixelLayout) at its size rounded down to even; an encoder re-opens
  // itself when that size changes, and the next access unit is then a key frame. Nothing when
  // this call produced no access unit yet. `force_key` asks for an IDR picture now.
  virtual base::Result<std::optional<EncodedFrame>> encode(const VideoImage& image,
                                                           bool force_key) = 0;
  // Takes effect on the following pictures; failures of the codec's own call are ignored.
  virtual void set_bitrate(std::uint32_t kbps) = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::string name() const = 0;
  // Decodes one access unit (Annex B, possibly empty). Nothing when no picture is ready yet.
  // After an error the decoder stays usable.
  virtual base::Result<std::optional<DecodedPicture>> decode(
      std::span<const std::uint8_t> access_unit) = 0;
};

}  // namespace codec
