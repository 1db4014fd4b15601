/*
 * Runs OpenH264, loaded at run time from the path in an environment variable. load_library opens
 * it with dlopen and resolves its entry points, and each encoder or decoder instance keeps its
 * Library so those entry points stay loaded while it lives. The encoder checks the object's method
 * table and derives usage, rate and threads from EncodeParams. It initialises lazily at the
 * picture's even size, feeds I420 planes with strictly rising millisecond stamps, and reads the
 * output record at offsets chosen by the library's version. The decoder decodes each unit without
 * delay, flushes one held picture when none came out, and copies the I420 planes after checking
 * their strides.
 */
#include "screen-helper/codec/oh264.h"

#include <dlfcn.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/json/reader.h"
#include "base/log.h"
#include "screen-helper/codec/convert.h"

namespace codec::oh264 {
namespace {

constexpr const char* kNotInstalled = "openh264 de Cisco no está instalado";
constexpr const char* kVtableMissing = "VTable missing function.";
constexpr const char* kTooLarge = "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";
constexpr const char* kFlushFailed =
    "Buffer status invalid, we have outstanding frames but failed to flush them.";

// The number of slots checked in each object's method table before its first call.
constexpr int kEncoderMethods = 9;
constexpr int kDecoderMethods = 10;
// Limits used by initialise in either orientation: long side up to 3840, short side up to 2160.
constexpr int kMaxLongSide = 3840, kMaxShortSide = 2160;

// The output record, read at the offsets of the two layouts the library has used.
constexpr std::size_t kRecordBytes = 8192;
// The layer count sits at offset 0 and layer slots start at 8. The frame type follows kMaxLayers
// slots: 8 + 128×40 = 5128 in the old layout, and 8 + 128×56 = 7176 in the new.
constexpr std::size_t kLayersAt = 8;
constexpr std::size_t kOldLayerBytes = 40, kNewLayerBytes = 56;
constexpr std::size_t kOldFrameTypeAt = 5128, kNewFrameTypeAt = 7176;
constexpr std::size_t kNalCountAt = 16, kNalLengthsAt = 24, kBytesAt = 32;
constexpr int kMaxLayers = 128;

// Test hooks: when set, they replace the processor count and the clock, and are read with atomic
// loads.
std::atomic<unsigned (*)()> g_processor_count{nullptr};
std::atomic<std::chrono::steady_clock::time_point (*)()> g_clock{nullptr};

std::chrono::steady_clock::time_point now() {
  auto seam = g_clock.load();
  return seam ? seam() : std::chrono::steady_clock::now();
}

std::shared_ptr<spdlog::logger> logger() { return base::log::get("vokra_screen::codec::oh264"); }

// Every library failure carries the library's return code; a fixed text, when given, becomes the
// cause.
base::Error library_error(long code, const char* message = nullptr) {
  base::Error e("OpenH264 encountered an error. Native:" + std::to_string(code));
  if (message) return std::move(e).with_cause(base::Error(message));
  return e;
}

// An object of the library is a pointer to its table of methods; a null slot would be a call
// into address zero, so every slot is looked at before the first call.
bool offers_methods(const void* object, int count) {
  const void* const* table;
  // The object's first pointer-sized word is read as the table's address.
  std::memcpy(&table, object, sizeof table);
  if (!table) return false;
  for (int i = 0; i < count; ++i) {
    if (!table[i]) return false;
  }
  return true;
}

// memcpy reads record bytes at any alignment.
std::int32_t read_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
T* read_ptr(const std::uint8_t* p) {
  T* v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

unsigned processor_count() {
  auto seam = g_processor_count.load();
  return seam ? seam() : std::thread::hardware_concurrency();
}

// The entry points by their types in the library's header.
template <Library::Symbol S, class Fn>
Fn entry(const Library& lib) {
  // symbols_ holds untyped addresses; each is cast to the type of its declaration in codec_api.h,
  // so every call is checked against that signature.
  return reinterpret_cast<Fn>(lib.symbol(S));
}
int create_encoder(const Library& l, ISVCEncoder** e) {
  return entry<Library::kCreateEncoder, decltype(&WelsCreateSVCEncoder)>(l)(e);
}
void destroy_encoder(const Library& l, ISVCEncoder* e) {
  entry<Library::kDestroyEncoder, decltype(&WelsDestroySVCEncoder)>(l)(e);
}
long create_decoder(const Library& l, ISVCDecoder** d) {
  return entry<Library::kCreateDecoder, decltype(&WelsCreateDecoder)>(l)(d);
}
void destroy_decoder(const Library& l, ISVCDecoder* d) {
  entry<Library::kDestroyDecoder, decltype(&WelsDestroyDecoder)>(l)(d);
}
OpenH264Version codec_version(const Library& l) {
  return entry<Library::kCodecVersion, decltype(&WelsGetCodecVersion)>(l)();
}

// Saturates into int: 3,000,000 kbps × 1000 does not fit and becomes INT_MAX.
int clamp_int(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

std::optional<std::string> library_path() {
  // Unset and invalid UTF-8 both count as not installed.
  const char* v = std::getenv(kLibraryVariable);
  if (!v || !json::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

Library::Library(Library&& other) noexcept { *this = std::move(other); }

Library& Library::operator=(Library&& other) noexcept {
  // A self-move changes nothing. Otherwise this object's library is closed first, and the source
  // is left with no handle or symbols, so its destructor closes nothing.
  if (this == &other) return *this;
  if (handle_) dlclose(handle_);
  handle_ = std::exchange(other.handle_, nullptr);
  std::memcpy(symbols_, other.symbols_, sizeof symbols_);
  std::memset(other.symbols_, 0, sizeof other.symbols_);
  return *this;
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

base::Result<Library> load_library() {
  const auto path = library_path();
  if (!path) return base::fail(base::Error(kNotInstalled));
  // RTLD_NOW resolves every symbol at load, so a broken install fails here rather than at a later
  // call; RTLD_LOCAL keeps its symbols private.
  void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return base::fail(base::Error(*path).with_cause(base::Error(why ? why : "dlopen")));
  }
  // The handle is owned from here, so each missing-symbol return below closes it through ~Library.
  Library lib(handle);
  static constexpr const char* kNames[Library::kSymbols] = {
      "WelsCreateSVCEncoder", "WelsDestroySVCEncoder", "WelsGetDecoderCapability", "WelsCreateDecoder",
      "WelsDestroyDecoder",   "WelsGetCodecVersion",   "WelsGetCodecVersionEx"};
  for (int i = 0; i < Library::kSymbols; ++i) {
    // Each name's position in kNames is the index its address is stored under.
    lib.symbols_[i] = dlsym(handle, kNames[i]);
    if (!lib.symbols_[i]) {
      return base::fail(base::Error(*path).with_cause(base::Error(std::string("falta el símbolo ") + kNames[i])));
    }
  }
  return lib;
}

std::optional<Version> library_version() {
  // Opens its own Library, closed again on return; an unloadable library gives no version.
  auto lib = load_library();
  if (!lib) return std::nullopt;
  const OpenH264Version v = codec_version(*lib);
  return Version{v.uMajor, v.uMinor};
}

// No version counts as new. 2.4 and 1.9 use the old layout; 2.5 and 3.0 use the new.
bool old_layout(std::optional<Version> v) { return v && (v->major < 2 || (v->major == 2 && v->minor < 5)); }

int encoder_threads(unsigned cpus) {
  // 0 means the count is unknown and gives 2; otherwise the count is clamped to 1…4, so 16
  // processors give 4.
  if (cpus == 0) return 2;
  return static_cast<int>(std::clamp(cpus, 1u, 4u));
}

void set_processor_count_for_testing(unsigned (*count)()) { g_processor_count.store(count); }
void set_clock_for_testing(std::chrono::steady_clock::time_point (*clock)()) { g_clock.store(clock); }

// --- Encoder ---

EncoderSettings encoder_settings(const EncodeParams& params, unsigned cpus) {
  EncoderSettings s;
  s.usage = params.camera ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
  // A floor of 200 kbps is applied before converting to bits: 800 kbps gives 800,000 and 100 kbps
  // gives 200,000.
  s.bitrate = clamp_int(std::int64_t{std::max(params.kbps, 200u)} * 1000);
  s.fps = static_cast<float>(std::max(params.fps, 1u));
  s.threads = encoder_threads(cpus);
  return s;
}

void fill_encoder_params(TagEncParamExt* out, const EncoderSettings& s, int w, int h) {
  // One spatial and one temporal layer with a single slice; bitrate mode with frame skipping off.
  SEncParamExt& p = *out;
  p.iUsageType = static_cast<EUsageType>(s.usage);
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = s.bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = s.fps;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = w;
  layer.iVideoHeight = h;
  layer.fFrameRate = s.fps;
  layer.iSpatialBitrate = s.bitrate;
  layer.iMaxSpatialBitrate = s.bitrate;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  p.uiIntraPeriod = 0;
  p.iMultipleThreadIdc = static_cast<unsigned short>(s.threads);
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.bEnableDenoise = false;
  p.bEnableSceneChangeDetect = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableBackgroundDetection = true;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.iLoopFilterDisableIdc = 0;
  p.iMinQp = 0;
  p.iMaxQp = 51;
}

OpenH264Encoder::Instance::~Instance() {
  // An Instance without an encoder has nothing to release. Destruction goes through `library`, a
  // member, which stays loaded until after this body.
  if (!encoder) return;
  encoder->Uninitialize();
  destroy_encoder(library, encoder);
}

base::Result<std::unique_ptr<OpenH264Encoder::Instance>> OpenH264Encoder::make_instance(
    base::Result<Library> lib, const EncodeParams& params) {
  // A failed load passes straight through as this call's error.
  if (!lib) return base::fail(std::move(lib).error());
  ISVCEncoder* encoder = nullptr;
  // A zero code with a null object is also a failure.
  if (const int rc = create_encoder(*lib, &encoder); rc != 0 || !encoder) {
    return base::fail(library_error(rc));
  }
  if (!offers_methods(encoder, kEncoderMethods)) {
    // An object with an empty slot is destroyed at once and never called.
    destroy_encoder(*lib, encoder);
    return base::fail(library_error(0, kVtableMissing));
  }
  // The Library moves into the Instance here; thread settings use the processor count read now.
  auto inst = std::make_unique<Instance>(std::move(*lib), encoder);
  inst->settings = encoder_settings(params, processor_count());
  return inst;
}

OpenH264Encoder::OpenH264Encoder(std::unique_ptr<Instance> instance, const EncodeParams& params,
                                 bool old_layout)
    : instance_(std::move(instance)),
      params_(params),
      old_layout_(old_layout),
      start_(now()) {}

OpenH264Encoder::~OpenH264Encoder() = default;

base::Result<std::unique_ptr<OpenH264Encoder>> OpenH264Encoder::open(const EncodeParams& params) {
  auto lib = load_library();
  if (!lib) return base::fail(std::move(lib).error());
  // The version comes from a second, separate load; if that fails, the new layout is used.
  const auto version = library_version();
  const bool old = old_layout(version);
  if (old) {
    logger()->info("openh264 {}.{} (≤ 2.4): salida con la disposición antigua", version->major,
                   version->minor);
  }
  auto inst = make_instance(std::move(lib), params);
  if (!inst) return base::fail(std::move(inst).error());
  return std::unique_ptr<OpenH264Encoder>(new OpenH264Encoder(std::move(*inst), params, old));
}

base::Result<void> OpenH264Encoder::initialise(int w, int h) {
  // 3840×2160 and 2160×3840 pass; 4096×2160 and 2400×2400 are refused.
  if (std::max(w, h) > kMaxLongSide || std::min(w, h) > kMaxShortSide) {
    return base::fail(library_error(0, kTooLarge));
  }
  ISVCEncoder* enc = instance_->encoder;
  SEncParamExt p;
  // Zeroed before the library writes its defaults, which fill_encoder_params then overrides.
  std::memset(&p, 0, sizeof p);
  if (const int rc = enc->GetDefaultParams(&p); rc != 0) return base::fail(library_error(rc));
  fill_encoder_params(&p, instance_->settings, w, h);
  // An empty initialised_size_ means a library encoder that was never initialised, so it gets a
  // full InitializeExt with I420 input.
  if (!initialised_size_) {
    // The library checks the parameters inside InitializeExt at its default, chatty trace
    // level; quieting it first keeps those notes off the helper's standard error.
    int quiet = WELS_LOG_QUIET;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    if (const int rc = enc->InitializeExt(&p); rc != 0) return base::fail(library_error(rc));
    int trace = WELS_LOG_QUIET;
    if (const int rc = enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0) {
      return base::fail(library_error(rc));
    }
    int format = videoFormatI420;
    if (const int rc = enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
      return base::fail(library_error(rc));
    }
  } else {
    // Only after a failed re-opening: the old library encoder takes the new size in place.
    if (const int rc = enc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p); rc != 0) {
      return base::fail(library_error(rc));
    }
    enc->ForceIntraFrame(true);
  }
  // Recorded only on success, so a failed step is tried again at the next picture.
  initialised_size_ = std::pair{w, h};
  return {};
}

base::Result<std::optional<EncodedFrame>> OpenH264Encoder::encode_frame(const VideoImage& image,
                                                                        bool force_key) {
  const int w = static_cast<int>(image.width & ~1u), h = static_cast<int>(image.height & ~1u);
  if (w != static_cast<int>(params_.width & ~1u) || h != static_cast<int>(params_.height & ~1u)) {
    // params_ takes the new size before the new instance opens. If the opening fails, later
    // pictures at this size skip this branch, and initialise reconfigures the old instance
    // instead.
    params_.width = static_cast<std::uint32_t>(w);
    params_.height = static_cast<std::uint32_t>(h);
    force_key = true;
    auto fresh = make_instance(load_library(), params_);
    if (!fresh) return base::fail(std::move(fresh).error());
    instance_ = std::move(*fresh);
    // A fresh library encoder needs full initialisation.
    initialised_size_.reset();
  }

  const std::uint8_t* planes = nullptr;
  const std::size_t needed = static_cast<std::size_t>(w) * h * 3 / 2;
  // Even-sized I420 input with enough bytes is read in place: 320×240 needs 320·240·3/2 = 115,200
  // bytes. Anything else is converted into scratch_ at w×h.
  if (image.layout == PixelLayout::i420 && image.width % 2 == 0 && image.height % 2 == 0 &&
      image.pixels.size() >= needed && w > 0 && h > 0) {
    planes = image.pixels.data();
  } else {
    // Also the answer for a packed picture too short for its size: "imagen incompleta".
    if (auto done = convert::to_i420_parallel(image, scratch_, workers_); !done) return base::fail(std::move(done).error());
    planes = scratch_.data();
  }

  ISVCEncoder* enc = instance_->encoder;
  if (force_key) enc->ForceIntraFrame(true);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      now() - start_);
  // Milliseconds since start_, but at least one past the previous stamp. Two pictures in the same
  // millisecond at 40 get 40 and 41, and a clock going back cannot repeat a stamp.
  const std::uint64_t t = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                                                  last_timestamp_ms_ + 1);
  last_timestamp_ms_ = t;

  // Also runs after a size change and after an earlier initialise failed.
  if (initialised_size_ != std::pair{w, h}) {
    if (auto done = initialise(w, h); !done) return base::fail(std::move(done).error());
  }

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = w;
  // Planes lie back to back: for 320×240, U starts at 76,800 and V at 76,800 + 160·120 = 96,000,
  // with a chroma stride of 160.
  pic.iStride[1] = pic.iStride[2] = w / 2;
  // The library takes the planes as non-const but only reads them.
  auto* base = const_cast<std::uint8_t*>(planes);
  pic.pData[0] = base;
  pic.pData[1] = base + static_cast<std::size_t>(w) * h;
  pic.pData[2] = pic.pData[1] + static_cast<std::size_t>(w / 2) * (h / 2);
  pic.uiTimeStamp = static_cast<long long>(t);

  // Zeroed and aligned for the record's pointers; larger than either layout.
  std::vector<std::uint64_t> record(kRecordBytes / sizeof(std::uint64_t), 0);
  if (const int rc = enc->EncodeFrame(&pic, reinterpret_cast<SFrameBSInfo*>(record.data())); rc != 0) {
    return base::fail(library_error(rc));
  }
  return assemble(reinterpret_cast<const std::uint8_t*>(record.data()));
}

std::optional<EncodedFrame> OpenH264Encoder::assemble(const std::uint8_t* record) const {
  const std::size_t layer_bytes = old_layout_ ? kOldLayerBytes : kNewLayerBytes;
  // Clamping the count to 0…128 keeps every slot inside the 8192-byte record.
  const int layers = std::clamp(read_i32(record), 0, kMaxLayers);
  EncodedFrame frame;
  for (int l = 0; l < layers; ++l) {
    // In the new layout, layer 1 starts at 8 + 56 = 64.
    const std::uint8_t* layer = record + kLayersAt + l * layer_bytes;
    const int nals = std::max(read_i32(layer + kNalCountAt), 0);
    const int* lengths = read_ptr<const int>(layer + kNalLengthsAt);
    const std::uint8_t* bytes = read_ptr<const std::uint8_t>(layer + kBytesAt);
    // A layer claiming NAL units but lacking a lengths or bytes pointer is skipped. Within a
    // layer, NAL units lie back to back, and negative lengths count as 0.
    if (nals > 0 && (!lengths || !bytes)) continue;
    std::size_t offset = 0;
    for (int i = 0; i < nals; ++i) {
      const auto len = static_cast<std::size_t>(std::max(lengths[i], 0));
      frame.data.insert(frame.data.end(), bytes + offset, bytes + offset + len);
      offset += len;
    }
  }
  const int type = read_i32(record + (old_layout_ ? kOldFrameTypeAt : kNewFrameTypeAt));
  // In the old layout, empty output gives no frame whatever the type says.
  if (old_layout_ && frame.data.empty()) return std::nullopt;
  switch (type) {
    case videoFrameTypeIDR:
    case videoFrameTypeI:
      frame.key = true;
      return frame;
    case videoFrameTypeP:
    case videoFrameTypeIPMixed:
      frame.key = false;
      return frame;
    // Other types, such as videoFrameTypeSkip, give no frame.
    default:
      return std::nullopt;
  }
}

void OpenH264Encoder::set_bitrate(std::uint32_t kbps) {
  params_.kbps = kbps;
  // The target is kbps×1000 and the maximum half again above it: 800 kbps gives 800,000 and
  // 1,200,000. params_.kbps also carries the rate into instances opened later by size changes.
  SBitrateInfo target{SPATIAL_LAYER_ALL, clamp_int(std::int64_t{kbps} * 1000)};
  instance_->encoder->SetOption(ENCODER_OPTION_BITRATE, &target);
  SBitrateInfo max{SPATIAL_LAYER_ALL, clamp_int(std::int64_t{kbps} * 1500)};
  instance_->encoder->SetOption(ENCODER_OPTION_MAX_BITRATE, &max);
}

base::Result<std::unique_ptr<Encoder>> open_encoder(const EncodeParams& params) {
  auto enc = OpenH264Encoder::open(params);
  if (!enc) return base::fail(std::move(enc).error());
  return std::unique_ptr<Encoder>(std::move(*enc));
}

// --- Decoder ---

base::Result<std::unique_ptr<OpenH264Decoder>> OpenH264Decoder::open(Library library) {
  ISVCDecoder* dec = nullptr;
  if (const long rc = create_decoder(library, &dec); rc != 0 || !dec) return base::fail(library_error(rc));
  if (!offers_methods(dec, kDecoderMethods)) {
    destroy_decoder(library, dec);
    return base::fail(library_error(0, kVtableMissing));
  }
  // Owned from here, so a failure below releases the decoder through its destructor.
  std::unique_ptr<OpenH264Decoder> d(new OpenH264Decoder(std::move(library), dec));
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (const long rc = dec->Initialize(&param); rc != 0) return base::fail(library_error(rc));
  int trace = WELS_LOG_QUIET, threads = 0, concealment = 0;
  if (const long rc = dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace); rc != 0) return base::fail(library_error(rc));
  if (const long rc = dec->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads); rc != 0) return base::fail(library_error(rc));
  if (const long rc = dec->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment); rc != 0) {
    return base::fail(library_error(rc));
  }
  return d;
}

OpenH264Decoder::~OpenH264Decoder() {
  if (!decoder_) return;
  decoder_->Uninitialize();
  destroy_decoder(library_, decoder_);
}

base::Result<std::optional<DecodedPicture>> OpenH264Decoder::decode_frame(std::span<const std::uint8_t> au) {
  // Longer units cannot be passed as the library's int length.
  if (au.size() > static_cast<std::size_t>(INT_MAX)) return base::fail(library_error(0, kDecodedIncomplete));
  static const unsigned char kNothing = 0;
  unsigned char* dst[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  // An empty span may have a null data pointer, so a static byte is passed with length 0 instead.
  const unsigned char* src = au.empty() ? &kNothing : au.data();
  if (const long rc = decoder_->DecodeFrameNoDelay(src, static_cast<int>(au.size()), dst, &info); rc != 0) {
    return base::fail(library_error(rc));
  }
  // Status 1 marks a picture in dst. Without one, a picture held back is flushed when the library
  // reports any remaining.
  if (info.iBufferStatus != 1) {
    int remaining = 0;
    if (const long rc = decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
        rc != 0) {
      return base::fail(library_error(rc));
    }
    if (remaining <= 0) return std::nullopt;
    std::memset(&info, 0, sizeof info);
    if (const long rc = decoder_->FlushFrame(dst, &info); rc != 0) return base::fail(library_error(rc));
    if (info.iBufferStatus != 1) return base::fail(library_error(0, kFlushFailed));
  }

  const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
  // Widened to 64 bits, so w·h and the stride products cannot overflow before the checks.
  const std::int64_t w = b.iWidth, h = b.iHeight, sy = b.iStride[0], sc = b.iStride[1];
  if (w <= 0 || h <= 0) return base::fail(base::Error(kDecodedIncomplete));
  if (static_cast<std::uint64_t>(w * h) > kMaxDecodedPixels) return base::fail(base::Error(kPictureTooLarge));
  // The library gives no plane sizes; rows at least as wide as the picture are what keeps the
  // copies inside planes the library sized for that picture.
  if (!dst[0] || !dst[1] || !dst[2] || sy < w || sc < (w + 1) / 2) {
    return base::fail(base::Error(kDecodedIncomplete));
  }
  // Chroma rows round up: a 241-row picture has 121.
  const std::size_t ch = static_cast<std::size_t>((h + 1) / 2);
  DecodedPicture pic;
  // The library writes its next picture into the same buffers, so these are copied.
  pic.y = std::vector<std::uint8_t>(dst[0], dst[0] + static_cast<std::size_t>(sy * h));
  pic.u = std::vector<std::uint8_t>(dst[1], dst[1] + static_cast<std::size_t>(sc) * ch);
  pic.v = std::vector<std::uint8_t>(dst[2], dst[2] + static_cast<std::size_t>(sc) * ch);
  pic.stride_y = static_cast<std::size_t>(sy);
  pic.stride_u = pic.stride_v = static_cast<std::size_t>(sc);
  pic.width = static_cast<std::uint32_t>(w);
  pic.height = static_cast<std::uint32_t>(h);
  pic.layout = PlaneLayout::i420;
  return pic;
}

base::Result<std::unique_ptr<Decoder>> open_decoder() {
  auto lib = load_library();
  if (!lib) return base::fail(std::move(lib).error());
  auto dec = OpenH264Decoder::open(std::move(*lib));
  if (!dec) return base::fail(std::move(dec).error());
  return std::unique_ptr<Decoder>(std::move(*dec));
}

}  // namespace codec::oh264
