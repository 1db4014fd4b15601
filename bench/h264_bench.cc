// h264_bench: the helper's H.264 codecs at 1920×1080 on a moving screen-like picture made here,
// each beside the bare library fed what it needs already prepared:
//   mf-sw Encoder::encode (conversion included) against bare x264 on the same pictures already
//   in NV12, with the same parameters (goal ≥ 0.85× its frame rate);
//   openh264 Encoder::encode against bare ISVCEncoder::EncodeFrame on I420 (goal ≥ 0.85×);
//   the mf-h264 Decoder (NV12 copy included) against bare avcodec_send_packet and
//   avcodec_receive_frame on the same stream (goal ≥ 0.9×).
// Recorded only: bare x264 and OpenH264 frames per second on 2 and on 4 cores, and what the
// helper's codecs do beyond their bare libraries on their own: the colour conversion of the
// encoders and the NV12 copy of the decoder.
// OpenH264 is loaded from MARVOTH_OPENH264, else Debian's libopenh264.so.7. One run; each figure
// is the best of three rounds, ours and the baseline taking turns, each timed from the end of
// its picture 0 to the end of its run (the encoder or decoder closed included).
// `h264_bench only PART [ROUNDS]` runs one figure's side alone, for a profiler.
#include <sched.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

#include "bench/h264_bench_baselines.h"
#include "screen-helper/codec/codec.h"
#include "screen-helper/codec/convert.h"
#include "screen-helper/codec/mf_decoder.h"
#include "screen-helper/codec/mf_encoder.h"
#include "screen-helper/codec/oh264.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080, kFrames = 90, kRounds = 3;
constexpr std::uint32_t kKbps = 4000;

// Text-like rows of short dark runs on a light page, a window sliding across and a cursor.
std::vector<std::vector<std::uint8_t>> screen_pictures() {
  std::vector<std::vector<std::uint8_t>> out;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
    const int wx = (f * 12) % (kW - 600);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        std::uint8_t* p = px.data() + (std::size_t{y} * kW + x) * 4;
        const bool in_window = x >= wx && x < wx + 600 && y >= 200 && y < 600;
        const int lx = in_window ? x - wx : x, ly = in_window ? y - 200 : y;
        const bool ink = (ly % 18) < 11 && ((lx / 7) * 31 + (ly / 18) * 17) % 11 < 7 && (lx % 7) < 5;
        const std::uint8_t page = in_window ? 230 : 250;
        const std::uint8_t v = ink ? 40 : page;
        p[0] = in_window ? v : static_cast<std::uint8_t>(v - 5);
        p[1] = v;
        p[2] = v;
        p[3] = 255;
      }
    }
    out.push_back(std::move(px));
  }
  return out;
}

codec::VideoImage image(const std::vector<std::uint8_t>& px) {
  codec::VideoImage img;
  img.pixels = px;
  img.width = kW;
  img.height = kH;
  img.stride = kW * 4;
  return img;
}

// Frames per second of the best of `rounds` runs over pictures 1 to kFrames - 1. Each `run`
// opens what it needs and handles picture 0 before it calls `begin`, so that opening, the
// library's set-up on the first picture and the first key frame are left out of every figure
// alike, ours and the bare ones.
using Run = std::function<void(const std::function<void()>& begin)>;
double best_fps(const Run& run, int rounds = kRounds) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    Clock::time_point start;
    run([&] { start = Clock::now(); });
    best = std::max(best, (kFrames - 1) / std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

codec::EncodeParams params() {
  codec::EncodeParams p;
  p.width = kW;
  p.height = kH;
  p.fps = 30;
  p.kbps = kKbps;
  return p;
}

// The helper's x264 parameters, for the bare baseline.
x264_t* bare_x264(int threads) {
  x264_param_t p;
  codec::mf::x264_settings(params(), &p);
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = threads;
  return x264_encoder_open(&p);
}

double bare_x264_fps(const std::vector<std::vector<std::uint8_t>>& nv12, int threads, int rounds = 1) {
  return best_fps([&](const std::function<void()>& begin) {
    x264_t* x = bare_x264(threads);
    std::int64_t pts = 0;
    for (const auto& planes : nv12) {
      if (pts == 333333) begin();
      x264_picture_t in, out;
      x264_picture_init(&in);
      in.img.i_csp = X264_CSP_NV12;
      in.img.i_plane = 2;
      in.img.plane[0] = const_cast<std::uint8_t*>(planes.data());
      in.img.i_stride[0] = kW;
      in.img.plane[1] = const_cast<std::uint8_t*>(planes.data()) + kW * kH;
      in.img.i_stride[1] = kW;
      in.i_pts = pts;
      pts += 333333;
      x264_nal_t* nals;
      int n;
      x264_encoder_encode(x, &nals, &n, &in, &out);
    }
    x264_encoder_close(x);
  }, rounds);
}

double encoder_fps(const std::function<base::Result<std::unique_ptr<codec::Encoder>>()>& open,
                   const std::vector<std::vector<std::uint8_t>>& pictures) {
  return best_fps([&](const std::function<void()>& begin) {
    auto enc = open();
    if (!enc) {
      std::fprintf(stderr, "%s\n", enc.error().display().c_str());
      std::exit(1);
    }
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (i == 1) begin();
      (void)(*enc)->encode(image(pictures[i]), false);
    }
  }, 1);
}

double bare_openh264_fps(const std::string& library, const std::vector<std::vector<std::uint8_t>>& i420,
                         int threads, int rounds = 1) {
  return best_fps([&](const std::function<void()>& begin) {
    if (!h264_bench::bare_openh264_run(library.c_str(), i420, kW, kH, threads, begin)) {
      std::fprintf(stderr, "%s does not load\n", library.c_str());
      std::exit(1);
    }
  }, rounds);
}

// Decodes `stream` with bare libavcodec, set up as the helper sets it up, handing each picture
// to `on_frame`; `begin` is called before the second access unit.
void bare_decode(const std::vector<std::vector<std::uint8_t>>& stream, const std::function<void()>& begin,
                 const std::function<void(const AVFrame&)>& on_frame) {
  const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // The helper's threading and size limit, so that the ratio compares like with like.
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = 0;
  ctx->max_pixels = static_cast<std::int64_t>(codec::kMaxDecodedPixels);
  avcodec_open2(ctx, c, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const auto& au = stream[i];
    if (i == 1) begin();
    av_new_packet(pkt, static_cast<int>(au.size()));
    std::copy(au.begin(), au.end(), pkt->data);
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      on_frame(*frame);
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

double bare_decoder_fps(const std::vector<std::vector<std::uint8_t>>& stream, int rounds) {
  return best_fps([&](const std::function<void()>& begin) {
    bare_decode(stream, begin, [](const AVFrame&) {});
  }, rounds);
}

// The helper's mf-h264 decoder on `stream`.
double decoder_fps(const std::vector<std::vector<std::uint8_t>>& stream) {
  return best_fps([&](const std::function<void()>& begin) {
    auto d = codec::mf::open_decoder();
    for (std::size_t i = 0; i < stream.size(); ++i) {
      if (i == 1) begin();
      (void)(*d)->decode(stream[i]);
    }
  }, 1);
}

// The decoder's NV12 copy alone (what it does beyond the bare decoder: interleaving the chroma
// planes libavcodec gives), in milliseconds a picture: the median over the stream's pictures,
// each copied right after libavcodec decoded it.
double nv12_copy_ms(const std::vector<std::vector<std::uint8_t>>& stream, int rounds) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    bare_decode(stream, [] {}, [&](const AVFrame& frame) {
      codec::mf::PlanarView v;
      for (int p = 0; p < 3; ++p) {
        v.planes[p] = frame.data[p];
        v.linesize[p] = frame.linesize[p];
        v.plane_bytes[p] = static_cast<std::size_t>(frame.buf[p] ? frame.buf[p]->data + frame.buf[p]->size - frame.data[p] : 0);
      }
      v.width = frame.width;
      v.height = frame.height;
      const auto start = Clock::now();
      // The luma plane is shared, as the decoder shares it with the frame.
      auto pic = codec::mf::nv12_picture(v, std::make_shared<int>(0));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    });
  }
  if (ms.empty()) return 0;
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

using Pictures = std::vector<std::vector<std::uint8_t>>;

// The decoders' stream: the pictures through the helper's mf-sw encoder.
Pictures h264_stream(const Pictures& pictures) {
  Pictures stream;
  auto enc = codec::mf::open_encoder(params(), true);
  for (const auto& px : pictures) {
    auto f = (*enc)->encode(image(px), false);
    if (f && *f) stream.push_back((*f)->data);
  }
  return stream;
}

// Restricts the process to the first `n` processors of `all` (the set it started with, so that
// a restriction to 2 does not leave the 4-core figure on 2 processors); returns how many it got.
int use_cores(const cpu_set_t& all, int n) {
  cpu_set_t some;
  CPU_ZERO(&some);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < n; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &some);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof some, &some);
  return taken;
}

void report(const char* what, double ours, double bare, double goal) {
  std::printf("%-9s ours %7.1f fps  bare %7.1f fps  ratio %.3f (goal >= %.2f) %s\n", what, ours, bare, ours / bare,
              goal, ours / bare >= goal ? "ok" : "BELOW GOAL");
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv(codec::oh264::kLibraryVariable);
  const std::string library = env && *env ? env : "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
  setenv(codec::oh264::kLibraryVariable, library.c_str(), 1);

  cpu_set_t starting_cores;
  sched_getaffinity(0, sizeof starting_cores, &starting_cores);
  const auto pictures = screen_pictures();
  std::vector<std::vector<std::uint8_t>> nv12(kFrames), i420(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    (void)codec::convert::to_nv12_parallel(image(pictures[i]), nv12[i]);
    (void)codec::convert::to_i420_parallel(image(pictures[i]), i420[i]);
  }

  // `h264_bench only PART [ROUNDS]`: that one figure alone (sw, bare-sw, oh264, bare-oh264, dec,
  // bare-dec), three rounds unless told, for a profiler.
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "only") {
    const std::string part = argv[2];
    const int rounds = argc == 4 ? std::atoi(argv[3]) : kRounds;
    const auto stream = part == "dec" || part == "bare-dec" ? h264_stream(pictures) : Pictures{};
    const int oh_threads = codec::oh264::encoder_threads(std::thread::hardware_concurrency());
    for (int r = 0; r < rounds; ++r) {
      double fps = 0;
      if (part == "sw") fps = encoder_fps([] { return codec::mf::open_encoder(params(), true); }, pictures);
      if (part == "bare-sw") fps = bare_x264_fps(nv12, X264_THREADS_AUTO);
      if (part == "oh264") fps = encoder_fps([] { return codec::oh264::open_encoder(params()); }, pictures);
      if (part == "bare-oh264") fps = bare_openh264_fps(library, i420, oh_threads);
      if (part == "dec") fps = decoder_fps(stream);
      if (part == "bare-dec") fps = bare_decoder_fps(stream, 1);
      std::printf("%s %.1f fps\n", part.c_str(), fps);
    }
    return 0;
  }

  // Ours and the baseline take turns, so that a busy moment of the machine costs both alike.
  double sw = 0, bare_sw = 0, oh = 0, bare_oh = 0;
  const int oh_threads = codec::oh264::encoder_threads(std::thread::hardware_concurrency());
  for (int r = 0; r < kRounds; ++r) {
    sw = std::max(sw, encoder_fps([] { return codec::mf::open_encoder(params(), true); }, pictures));
    bare_sw = std::max(bare_sw, bare_x264_fps(nv12, X264_THREADS_AUTO));
    oh = std::max(oh, encoder_fps([] { return codec::oh264::open_encoder(params()); }, pictures));
    bare_oh = std::max(bare_oh, bare_openh264_fps(library, i420, oh_threads));
  }
  report("mf-sw", sw, bare_sw, 0.85);
  report("openh264", oh, bare_oh, 0.85);
  // What the helper's encoders do beyond the bare library: the colour conversion, on the
  // workers an encoder keeps, and on threads started for every picture.
  std::vector<std::uint8_t> scratch;
  codec::convert::Workers workers;
  const double kept_fps = best_fps([&](const std::function<void()>& begin) {
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (i == 1) begin();
      (void)codec::convert::to_nv12_parallel(image(pictures[i]), scratch, workers);
    }
  });
  const double fresh_fps = best_fps([&](const std::function<void()>& begin) {
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (i == 1) begin();
      (void)codec::convert::to_nv12_parallel(image(pictures[i]), scratch);
    }
  });
  std::printf("NV12 conversion alone: %.2f ms a picture on kept workers, %.2f ms on fresh threads\n",
              1000.0 / kept_fps, 1000.0 / fresh_fps);

  const auto stream = h264_stream(pictures);
  double dec = 0, bare_dec = 0;
  for (int r = 0; r < kRounds; ++r) {
    dec = std::max(dec, decoder_fps(stream));
    bare_dec = std::max(bare_dec, bare_decoder_fps(stream, 1));
  }
  report("mf-h264", dec, bare_dec, 0.9);
  std::printf("decoder's NV12 copy alone: %.3f ms a picture\n", nv12_copy_ms(stream, kRounds));

  for (int wanted : {2, 4}) {
    const int cores = use_cores(starting_cores, wanted);
    double best_oh = 0;
    for (int r = 0; r < kRounds; ++r) {
      best_oh = std::max(best_oh, bare_openh264_fps(library, i420, cores));
    }
    std::printf("1080p on %d cores: x264 %.1f fps (expected >= 60), openh264 %.1f fps (expected >= 30)\n", cores,
                bare_x264_fps(nv12, cores, kRounds), best_oh);
  }
  return 0;
}
