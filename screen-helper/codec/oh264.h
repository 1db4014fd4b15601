// OpenH264, loaded at run time from the file MARVOTH_OPENH264 names (never linked), as an
// Encoder and a Decoder. Every encoder, re-opened encoder and decoder loads its own instance of
// the library (the loader keeps one copy of the file and counts) and releases it with itself.
// Library objects are driven through the C++ classes of Debian's <wels/codec_api.h> (2.3); the
// encoder's output record is read at fixed byte offsets instead, so that both the layout up to
// 2.4 and the one from 2.5 on are understood without the newer header.
// Encoders and decoders are owned and used by one thread at a time; opening may run on many
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "screen-helper/codec/codec.h"
#include "screen-helper/codec/convert.h"

// The library's classes, from <wels/codec_api.h>, which only oh264.cc includes: its names
// clash with x264's.
class ISVCEncoder;
class ISVCDecoder;
struct TagEncParamExt;  // SEncParamExt

namespace codec::oh264 {

inline constexpr const char* kLibraryVariable = "MARVOTH_OPENH264";

// MARVOTH_OPENH264 when set and valid UTF-8, read anew at every call.
std::optional<std::string> library_path();

// One loaded instance of the library (released with the object) and its seven entry points,
// which oh264.cc calls by their types in the library's header.
class Library {
 public:
  enum Symbol { kCreateEncoder, kDestroyEncoder, kDecoderCapability, kCreateDecoder, kDestroyDecoder,
                kCodecVersion, kCodecVersionEx, kSymbols };
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  ~Library();
  void* symbol(Symbol s) const { return symbols_[s]; }

 private:
  friend base::Result<Library> load_library();
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
  void* symbols_[kSymbols] = {};
};

// Fails with "openh264 de Cisco no está instalado" when no path is set; with the path as
// message and the loader's text as cause when the file does not load; with the path and
// "falta el símbolo NAME" when an entry point is missing.
base::Result<Library> load_library();

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};
// Loads an instance only to ask its version. Nothing without a path or when the load fails.
std::optional<Version> library_version();
// Whether the library writes the output record of 2.4 and older; an unknown version is newer.
bool old_layout(std::optional<Version> version);

// Threads of one library encoder on a machine reporting `cpus` processors: 1..4, 2 when 0.
int encoder_threads(unsigned cpus);
// Test seam: where the processor count comes from (std::thread::hardware_concurrency by
// default; nullptr restores it).
void set_processor_count_for_testing(unsigned (*count)());
// Test seam: the monotonic clock of the encoders' timestamps (nullptr restores steady_clock).
void set_clock_for_testing(std::chrono::steady_clock::time_point (*now)());

// The values of the encoder settings that do not depend on the picture size.
struct EncoderSettings {
  int usage = 0;    // SCREEN_CONTENT_REAL_TIME, or CAMERA_VIDEO_REAL_TIME for a camera
  int bitrate = 0;  // bit/s, at least 200 kbit/s
  float fps = 1;
  int threads = 1;
};
// The settings of `params` on a machine reporting `cpus` processors.
EncoderSettings encoder_settings(const EncodeParams& params, unsigned cpus);
// Sets the fields the helper decides in a record the library filled with its defaults, for an
// even picture size `w` × `h`; every other field keeps the library's value.
void fill_encoder_params(TagEncParamExt* p, const EncoderSettings& s, int w, int h);

class OpenH264Encoder final : public Encoder {
 public:
  // Loads the library and makes the library encoder; it is initialised at the first picture.
  static base::Result<std::unique_ptr<OpenH264Encoder>> open(const EncodeParams& params);
  ~OpenH264Encoder() override;

  std::string name() const override { return "openh264"; }
  bool is_hardware() const override { return false; }
  base::Result<std::optional<EncodedFrame>> encode(const VideoImage& image, bool force_key) override {
    return encode_frame(image, force_key);
  }
  void set_bitrate(std::uint32_t kbps) override;

  base::Result<std::optional<EncodedFrame>> encode_frame(const VideoImage& image, bool force_key);

 private:
  // A library instance and the library encoder made from it, released together.
  struct Instance {
    Instance(Library lib, ISVCEncoder* enc) : library(std::move(lib)), encoder(enc) {}
    Library library;
    ISVCEncoder* encoder = nullptr;
    EncoderSettings settings;
    ~Instance();
  };
  static base::Result<std::unique_ptr<Instance>> make_instance(base::Result<Library> lib,
                                                               const EncodeParams& params);

  OpenH264Encoder(std::unique_ptr<Instance> instance, const EncodeParams& params, bool old_layout);
  base::Result<void> initialise(int w, int h);
  std::optional<EncodedFrame> assemble(const std::uint8_t* record) const;

  std::unique_ptr<Instance> instance_;
  EncodeParams params_;
  bool old_layout_ = false;
  std::optional<std::pair<int, int>> initialised_size_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t last_timestamp_ms_ = 0;
  std::vector<std::uint8_t> scratch_;
  convert::Workers workers_;  // the conversion's threads, kept from picture to picture
};

class OpenH264Decoder final : public Decoder {
 public:
  // Makes and initialises a library decoder from `library`.
  static base::Result<std::unique_ptr<OpenH264Decoder>> open(Library library);
  ~OpenH264Decoder() override;

  std::string name() const override { return "openh264"; }
  base::Result<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> access_unit) override {
    return decode_frame(access_unit);
  }
  // Pictures above 4096 × 2304 pixels are refused with "imagen demasiado grande"; a description
  // whose strides do not cover its width with "imagen decodificada incompleta".
  base::Result<std::optional<DecodedPicture>> decode_frame(std::span<const std::uint8_t> access_unit);

 private:
  OpenH264Decoder(Library library, ISVCDecoder* decoder)
      : library_(std::move(library)), decoder_(decoder) {}
  Library library_;
  ISVCDecoder* decoder_ = nullptr;
};

base::Result<std::unique_ptr<Encoder>> open_encoder(const EncodeParams& params);
// load_library, then a decoder from it.
base::Result<std::unique_ptr<Decoder>> open_decoder();

}  // namespace codec::oh264
