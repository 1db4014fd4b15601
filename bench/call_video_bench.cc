// call_video_bench: the call engine's video work against the bare codecs, one run.
//   Encoder: the encoder thread's turns over 640×360 test pictures (layout 4 through mf-sw, its
//   NV12 conversion included, the record built) against bare x264 on the same pictures already
//   in NV12; frame rate of each (goal ≥ 0.85×).
//   Tile: a tile thread's decode, nv12_to_i420 and publish of a 640×360 stream against bare
//   decoding of the same access units; frame rate of each (goal ≥ 0.85×).
// Recorded only: test camera to tile 0, the capture time in the strip against the publish;
// glass-to-glass through two engines joined by media_loop (needs VOKRA_BIN): the strip of the
// peer's tile against its arrival on the tile socket.
#include <cstdint>
// x264.h needs the fixed-width integers first.
#include <x264.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "screen-helper/call/camera.h"
#include "screen-helper/call/video.h"
#include "screen-helper/codec/mf_decoder.h"
#include "screen-helper/codec/mf_encoder.h"
#include "screen-helper/codec/select.h"
#include "screen-helper/pipe/clock.h"
#include "screen-helper/testing/media_loop.h"
#include "screen-helper/testing/ws_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPictures = 300;
constexpr std::uint32_t kW = 640, kH = 360;

std::vector<call::yuv::TilePicture> test_pictures() {
  std::vector<call::yuv::TilePicture> out;
  for (int i = 0; i < kPictures; ++i) out.push_back(call::yuv::test_pattern(kW, kH, 1'000'000 + i * 33'333ull));
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void bench_encoder(const std::vector<call::yuv::TilePicture>& pictures) {
  auto video = std::make_shared<call::VideoShared>();
  video->send = true;
  call::video::VideoEnv env = call::video::VideoEnv::process(nullptr);
  std::size_t bytes = 0;
  env.send_video = [&](helper_pipe::FramedPayload r) {
    bytes += r.size();
    return true;
  };
  env.open_encoder = [](const codec::EncodeParams& p) -> base::Result<std::unique_ptr<codec::Encoder>> {
    auto e = codec::mf::SoftwareEncoder::open(p);
    if (!e) return base::fail(std::move(e).error());
    return std::unique_ptr<codec::Encoder>(std::move(*e));
  };
  call::video::EncodeLoop loop(video, env);
  // The camera thread moves its pictures into the slot: copies are made before the clock runs.
  auto handed = pictures;
  const auto start = Clock::now();
  for (auto& p : handed) {
    {
      std::lock_guard lock(video->latest.mutex);
      video->latest.value.picture = std::move(p);
    }
    loop.step();
  }
  const double ours = kPictures / seconds(Clock::now() - start);

  // Bare x264, the pictures in NV12 beforehand.
  std::vector<std::vector<std::uint8_t>> nv12;
  for (const auto& p : pictures) {
    std::vector<std::uint8_t> n(kW * kH * 3 / 2);
    std::memcpy(n.data(), p.bytes.data(), kW * kH);
    const std::uint8_t* u = p.bytes.data() + kW * kH;
    const std::uint8_t* v = u + kW / 2 * (kH / 2);
    for (std::size_t i = 0; i < kW / 2 * (kH / 2); ++i) {
      n[kW * kH + 2 * i] = u[i];
      n[kW * kH + 2 * i + 1] = v[i];
    }
    nv12.push_back(std::move(n));
  }
  x264_param_t param;
  codec::mf::x264_settings({kW, kH, 30, 600, true, true}, &param);
  x264_t* x = x264_encoder_open(&param);
  std::size_t bare_bytes = 0;
  const auto bare_start = Clock::now();
  for (int i = 0; i < kPictures; ++i) {
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = nv12[i].data();
    in.img.i_stride[0] = kW;
    in.img.plane[1] = nv12[i].data() + kW * kH;
    in.img.i_stride[1] = kW;
    in.i_pts = i;
    x264_nal_t* nals;
    int n = 0;
    const int size = x264_encoder_encode(x, &nals, &n, &in, &out);
    if (size > 0) bare_bytes += static_cast<std::size_t>(size);
  }
  const double bare = kPictures / seconds(Clock::now() - bare_start);
  x264_encoder_close(x);
  x264_param_cleanup(&param);
  std::printf("encoder: %.1f fps against bare x264 %.1f fps: %.2fx (goal >= 0.85x); %zu / %zu bytes\n", ours,
              bare, ours / bare, bytes, bare_bytes);
}

void bench_tile(const std::vector<call::yuv::TilePicture>& pictures) {
  auto encoder = codec::mf::SoftwareEncoder::open({kW, kH, 30, 800, false, true});
  if (!encoder) return;
  std::vector<call::TileFrame> frames;
  for (const auto& p : pictures) {
    auto f = (*encoder)->encode({p.bytes, kW, kH, kW, codec::PixelLayout::i420}, frames.empty());
    if (f && *f) {
      frames.push_back({frames.size(), 0, kW, kH, (*f)->key, std::move((*f)->data)});
    }
  }
  call::video::VideoEnv env = call::video::VideoEnv::process(nullptr);
  auto server = call::ws::start();
  int shown = 0;
  env.publish_tile = [&](std::uint16_t tile, call::yuv::TilePicture p) {
    ++shown;
    if (server) call::ws::publish_tile(**server, tile, std::move(p));
  };
  // Each side twice, alternating, the better run kept: the machine's load moves both.
  double ours = 0, bare = 0;
  for (int round = 0; round < 2; ++round) {
    call::TileChannel channel(frames.size() + 1);
    for (const auto& f : frames) channel.try_send(f);
    channel.close();
    shown = 0;
    const auto start = Clock::now();
    call::video::receive_loop(channel, 5, env);
    ours = std::max(ours, shown / seconds(Clock::now() - start));

    auto decoder = codec::open_decoder();
    if (!decoder) return;
    int decoded = 0;
    const auto bare_start = Clock::now();
    for (const auto& f : frames) {
      auto p = (*decoder)->decode(f.data);
      decoded += p && *p;
    }
    bare = std::max(bare, decoded / seconds(Clock::now() - bare_start));
  }
  std::printf("tile: %.1f fps against bare decoding %.1f fps: %.2fx (goal >= 0.85x)\n", ours, bare, ours / bare);
}

// The capture time in milliseconds that a test camera picture's strip carries.
std::uint64_t strip_ms(const std::uint8_t* y, std::uint32_t width) {
  const std::uint32_t c = std::max<std::uint32_t>(width / 64, 4);
  std::uint64_t ms = 0;
  for (std::uint32_t k = 0; k < 48; ++k) ms = ms << 1 | (y[(c + c / 2) * width + (k + 1) * c + c / 2] > 128);
  return ms;
}

void bench_glass_to_glass() {
  if (!std::getenv("VOKRA_BIN")) {
    std::printf("glass to glass: skipped (VOKRA_BIN unset)\n");
    return;
  }
  helper_testing::MediaLoop loop({"call", "--fake", "--no-audio-device"},
                                 {{"VOKRA_SCREEN_VAAPI_DEVICE", "/nonexistent"}});
  std::string url;
  for (int i = 0; i < 400 && url.empty(); ++i) {
    for (const auto& r : loop.events(1)) {
      const std::string text(r.payload.begin(), r.payload.end());
      const auto at = text.find("\"ws\":\"");
      if (at != std::string::npos) url = text.substr(at + 6, text.find('"', at + 6) - at - 6);
    }
    std::this_thread::sleep_for(20ms);
  }
  helper_testing::WsClient client(url);
  if (url.empty() || !client.connect()) {
    std::printf("glass to glass: no tile socket\n");
    return;
  }
  loop.command(0, R"({"cmd":"send","on":true})");
  std::vector<double> latency_ms;
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    auto m = client.read(5000ms);
    if (!m) break;
    if (!m->binary || m->bytes.size() < 7 + 640 * 360 || m->bytes[2] != 1) continue;
    const std::uint64_t ms = strip_ms(m->bytes.data() + 7, 640);
    latency_ms.push_back(static_cast<double>(helper_pipe::now_us() / 1000) - static_cast<double>(ms));
  }
  std::printf("glass to glass through media_loop: median %.1f ms, p99 %.1f ms over %zu pictures (recorded only)\n",
              bench::percentile(latency_ms, 0.5), bench::percentile(latency_ms, 0.99), latency_ms.size());
}

void bench_camera_latency() {
  auto shared = std::make_shared<call::CallShared>();
  shared->fake = true;
  auto video = std::make_shared<call::VideoShared>();
  auto control = std::make_shared<call::CameraChannel>();
  call::video::VideoEnv env = call::video::VideoEnv::process(nullptr);
  std::vector<double> latency_ms;
  env.publish_tile = [&](std::uint16_t, call::yuv::TilePicture p) {
    const std::uint64_t ms = strip_ms(p.bytes.data(), p.width);
    latency_ms.push_back(static_cast<double>(helper_pipe::now_us() / 1000 - ms));
  };
  call::video::CameraLoop loop({shared, video, nullptr, control, true, std::nullopt}, env);
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until) loop.step();
  std::printf("test camera to tile 0: median %.1f ms, p99 %.1f ms over %zu pictures (recorded only)\n",
              bench::percentile(latency_ms, 0.5), bench::percentile(latency_ms, 0.99), latency_ms.size());
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double load[3] = {};
  if (getloadavg(load, 3) > 0) std::printf("load average %.2f\n", load[0]);
  const auto pictures = test_pictures();
  bench_encoder(pictures);
  bench_tile(pictures);
  bench_camera_latency();
  bench_glass_to_glass();
  return 0;
}
