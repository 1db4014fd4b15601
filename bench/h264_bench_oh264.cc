// The bare OpenH264 baseline of h264_bench, in a unit of its own: OpenH264's header and x264's
// define the same enumerators.
#include <dlfcn.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "bench/h264_bench_baselines.h"
#include "screen-helper/codec/oh264.h"

namespace h264_bench {

bool bare_openh264_run(const char* library, const std::vector<std::vector<std::uint8_t>>& i420, int w, int h,
                       int threads, const std::function<void()>& begin) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  auto create = reinterpret_cast<decltype(&WelsCreateSVCEncoder)>(dlsym(lib, "WelsCreateSVCEncoder"));
  auto destroy = reinterpret_cast<decltype(&WelsDestroySVCEncoder)>(dlsym(lib, "WelsDestroySVCEncoder"));
  ISVCEncoder* enc = nullptr;
  if (!create || !destroy || create(&enc) != 0) return false;
  // The settings the helper's encoder gives the library.
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  codec::EncodeParams params;
  params.fps = 30;
  params.kbps = 4000;
  codec::oh264::EncoderSettings settings = codec::oh264::encoder_settings(params, 0);
  settings.threads = threads;
  codec::oh264::fill_encoder_params(&p, settings, w, h);
  enc->InitializeExt(&p);
  int trace = WELS_LOG_QUIET, format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

  std::vector<std::uint64_t> record(1024);
  const auto stamp_start = std::chrono::steady_clock::now();
  long long ts = 0;
  for (const auto& planes : i420) {
    // Picture 0 (the first key frame) is left out of the time, as in h264_bench's other figures.
    if (ts == 1) begin();
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = w / 2;
    auto* base = const_cast<std::uint8_t*>(planes.data());
    pic.pData[0] = base;
    pic.pData[1] = base + w * h;
    pic.pData[2] = base + w * h + (w / 2) * (h / 2);
    // Milliseconds since the start, as the helper stamps them: the library's rate control
    // reads the frame rate from them.
    pic.uiTimeStamp = std::max<long long>(++ts, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stamp_start).count());
    std::memset(record.data(), 0, record.size() * 8);
    enc->EncodeFrame(&pic, reinterpret_cast<SFrameBSInfo*>(record.data()));
  }
  enc->Uninitialize();
  destroy(enc);
  dlclose(lib);
  return true;
}

}  // namespace h264_bench
