// The bare OpenH264 baseline of h264_bench, in a unit of its own: OpenH264's header and x264's
// define the same enumerators.
#include <dlfcn.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/h264_bench_baselines.h"
#include "screen-helper/codec/oh264.h"

namespace h264_bench {

struct BareOpenH264::State {
  void* lib = nullptr;
  decltype(&WelsDestroySVCEncoder) destroy = nullptr;
  ISVCEncoder* enc = nullptr;
  int w = 0, h = 0;
  std::size_t layer_bytes = 0;
  std::chrono::steady_clock::time_point start;
  long long last_stamp = 0;
  std::vector<std::uint64_t> record = std::vector<std::uint64_t>(1024);

  ~State() {
    if (enc) {
      enc->Uninitialize();
      destroy(enc);
    }
    if (lib) dlclose(lib);
  }
};

BareOpenH264::BareOpenH264(std::unique_ptr<State> state) : state_(std::move(state)) {}
BareOpenH264::~BareOpenH264() = default;

std::unique_ptr<BareOpenH264> BareOpenH264::open(const char* library, int w, int h, int threads,
                                                 bool old_layout) {
  auto s = std::make_unique<State>();
  s->w = w;
  s->h = h;
  s->layer_bytes = old_layout ? 40 : 56;
  s->lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!s->lib) return nullptr;
  auto create = reinterpret_cast<decltype(&WelsCreateSVCEncoder)>(dlsym(s->lib, "WelsCreateSVCEncoder"));
  s->destroy = reinterpret_cast<decltype(&WelsDestroySVCEncoder)>(dlsym(s->lib, "WelsDestroySVCEncoder"));
  if (!create || !s->destroy || create(&s->enc) != 0 || !s->enc) return nullptr;
  // The settings and the order of the calls the helper's encoder gives the library.
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  s->enc->GetDefaultParams(&p);
  codec::EncodeParams params;
  params.fps = 30;
  params.kbps = 4000;
  codec::oh264::EncoderSettings settings = codec::oh264::encoder_settings(params, 0);
  settings.threads = threads;
  codec::oh264::fill_encoder_params(&p, settings, w, h);
  int trace = WELS_LOG_QUIET, format = videoFormatI420;
  s->enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  if (s->enc->InitializeExt(&p) != 0) return nullptr;
  s->enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  s->enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  s->start = std::chrono::steady_clock::now();
  return std::unique_ptr<BareOpenH264>(new BareOpenH264(std::move(s)));
}

Made BareOpenH264::encode(const std::uint8_t* i420) {
  State& s = *state_;
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = s.w;
  pic.iPicHeight = s.h;
  pic.iStride[0] = s.w;
  pic.iStride[1] = pic.iStride[2] = s.w / 2;
  auto* base = const_cast<std::uint8_t*>(i420);
  pic.pData[0] = base;
  pic.pData[1] = base + s.w * s.h;
  pic.pData[2] = pic.pData[1] + (s.w / 2) * (s.h / 2);
  // Milliseconds since the start, at least one past the last, as the helper stamps them.
  s.last_stamp = std::max<long long>(
      s.last_stamp + 1,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.start).count());
  pic.uiTimeStamp = s.last_stamp;
  std::memset(s.record.data(), 0, s.record.size() * 8);
  s.enc->EncodeFrame(&pic, reinterpret_cast<SFrameBSInfo*>(s.record.data()));
  // The record: the layer count, then the layers from byte 8, each with its NAL count at 16, its
  // lengths at 24 and its bytes at 32.
  const auto* record = reinterpret_cast<const std::uint8_t*>(s.record.data());
  int layers;
  std::memcpy(&layers, record, 4);
  Made made;
  for (int l = 0; l < std::clamp(layers, 0, 128); ++l) {
    const std::uint8_t* layer = record + 8 + l * s.layer_bytes;
    int nals;
    const int* lengths;
    const std::uint8_t* bytes;
    std::memcpy(&nals, layer + 16, 4);
    std::memcpy(&lengths, layer + 24, sizeof lengths);
    std::memcpy(&bytes, layer + 32, sizeof bytes);
    std::size_t layer_size = 0;
    for (int i = 0; i < nals; ++i) layer_size += static_cast<std::size_t>(std::max(lengths[i], 0));
    made += {slices_in(bytes, layer_size), layer_size};
  }
  return made;
}

}  // namespace h264_bench
