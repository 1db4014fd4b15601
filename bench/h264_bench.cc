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
// OpenH264 is loaded from MARVOTH_OPENH264, else Debian's libopenh264.so.7. One run.
// How a figure is taken: the machine this runs on is shared, and its load moves a codec's frame
// rate by a fifth or more from one round to the next, more than the wrappers cost. After a warm-up run
// of each side, nine rounds each run ours and the baseline once, alone and one right after the
// other, ours first in even rounds and the baseline first in odd ones; each run is timed from
// picture 1 to the end of its closing (opening, the library's set-up on the first picture and
// the first key frame are left out alike); a decoder's runs being shorter, it takes 25 rounds.
// The figure is the median of the rounds' ratios, the fps the medians of each side. Running
// both at once, in turns picture by picture, cancels more of the load but not fairly: each then
// finds its reference pictures pushed out of the caches by the other, which slowed bare x264 by
// a fifth and put the decoder's ratio at 1.0, ours as fast as the bare library that does less.
// Each figure also gives the ratio of the processor time both sides used (all their threads):
// less moved by the load than the time on the clock, it tells a wrapper that does more work
// from a run that met a busier machine.
// Both sides of a figure must make the same slices and about the same bytes (x264's option
// banner aside, which ours drops), or the same pictures, else the line says they did not do
// the same work.
// `h264_bench only PART [ROUNDS]` runs one figure's side alone, for a profiler.
#include <sched.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

#include "bench/figures.h"
#include "bench/h264_bench_baselines.h"
#include "screen-helper/codec/codec.h"
#include "screen-helper/codec/convert.h"
#include "screen-helper/codec/mf_decoder.h"
#include "screen-helper/codec/mf_encoder.h"
#include "screen-helper/codec/oh264.h"

namespace {

using Clock = std::chrono::steady_clock;
using Pictures = std::vector<std::vector<std::uint8_t>>;
constexpr int kW = 1920, kH = 1080, kFrames = 90, kSoloRounds = 3;
// Rounds of a figure: a decoder's run is a tenth of an encoder's, and noisier for it.
constexpr int kEncoderRounds = 9, kDecoderRounds = 25;
constexpr std::uint32_t kKbps = 4000;

// Text-like rows of short dark runs on a light page, a window sliding across and a cursor.
Pictures screen_pictures() {
  Pictures out;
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

codec::EncodeParams params() {
  codec::EncodeParams p;
  p.width = kW;
  p.height = kH;
  p.fps = 30;
  p.kbps = kKbps;
  return p;
}

using h264_bench::Made;

// One side of a figure over `items` pictures or access units: `open` makes what it needs,
// untimed; `step(i)` handles item i and answers what it made; `close` releases it.
struct Side {
  std::size_t items = 0;
  std::function<void()> open;
  std::function<Made(std::size_t)> step;
  std::function<void()> close;
};

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// Seconds of processor time the whole process has used, all its threads together.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// One side alone: seconds from item 1 to the end of its closing, what it made and, in `cpu`,
// the processor seconds its threads used meanwhile.
double solo_seconds(const Side& s, Made* made = nullptr, double* cpu = nullptr) {
  s.open();
  Made n = s.step(0);
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  for (std::size_t i = 1; i < s.items; ++i) n += s.step(i);
  s.close();
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  if (made) *made = n;
  if (cpu) *cpu = cpu_seconds() - cpu_start;
  return t;
}

double best_solo_fps(const Side& s, int rounds = kSoloRounds) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) best = std::max(best, (s.items - 1) / solo_seconds(s));
  return best;
}

struct Figure {
  double ratio = 0, low = 0, high = 0;  // median, lowest and highest of the rounds' ratios
  double ours_fps = 0, bare_fps = 0;    // medians
  double cpu_ratio = 0;                 // the median of the rounds' ratios of processor time
  bool same_work = true;
};

// Two sides doing the same work make the same units and, x264's rate control varying a little
// from run to run with its slice threads, bytes within 2 % of each other.
bool same_work(const Made& a, const Made& b) {
  const double x = static_cast<double>(a.bytes), y = static_cast<double>(b.bytes);
  return a.units == b.units && x <= 1.02 * y && y <= 1.02 * x;
}

Figure take_figure(const Side& ours, const Side& bare, int rounds) {
  (void)solo_seconds(ours);  // warm-up
  (void)solo_seconds(bare);
  std::vector<double> ratios, cpu_ratios, ours_fps, bare_fps;
  Figure f;
  for (int r = 0; r < rounds; ++r) {
    double t_ours, t_bare, cpu_ours, cpu_bare;
    Made m_ours, m_bare;
    // Ours first, then the baseline first: a load that rises or falls through a pair of runs
    // costs each side as often as the other.
    if (r % 2 == 0) {
      t_ours = solo_seconds(ours, &m_ours, &cpu_ours);
      t_bare = solo_seconds(bare, &m_bare, &cpu_bare);
    } else {
      t_bare = solo_seconds(bare, &m_bare, &cpu_bare);
      t_ours = solo_seconds(ours, &m_ours, &cpu_ours);
    }
    ratios.push_back(t_bare / t_ours);
    cpu_ratios.push_back(cpu_bare / cpu_ours);
    ours_fps.push_back((ours.items - 1) / t_ours);
    bare_fps.push_back((bare.items - 1) / t_bare);
    f.same_work = f.same_work && same_work(m_ours, m_bare);
  }
  f.ratio = bench::percentile(ratios, 0.5);
  f.low = *std::min_element(ratios.begin(), ratios.end());
  f.high = *std::max_element(ratios.begin(), ratios.end());
  f.cpu_ratio = bench::percentile(cpu_ratios, 0.5);
  f.ours_fps = bench::percentile(ours_fps, 0.5);
  f.bare_fps = bench::percentile(bare_fps, 0.5);
  return f;
}

void report(const char* what, const Figure& f, double goal) {
  std::printf("%-9s ours %7.1f fps  bare %7.1f fps  ratio %.3f (rounds %.3f-%.3f; processor time %.3f) (goal >= %.2f) %s%s\n",
              what, f.ours_fps, f.bare_fps, f.ratio, f.low, f.high, f.cpu_ratio, goal,
              f.ratio >= goal ? "ok" : "BELOW GOAL", f.same_work ? "" : " NOT THE SAME WORK");
}

// --- The sides ---

// One of the helper's encoders on the BGRX pictures.
Side ours_encoder(std::function<base::Result<std::unique_ptr<codec::Encoder>>()> open, const Pictures& pictures) {
  auto enc = std::make_shared<std::unique_ptr<codec::Encoder>>();
  return {pictures.size(),
          [enc, open] {
            auto e = open();
            if (!e) give_up(e.error().display());
            *enc = std::move(*e);
          },
          [enc, &pictures](std::size_t i) -> Made {
            auto f = (*enc)->encode(image(pictures[i]), false);
            if (!f || !*f) return {};
            return {h264_bench::slices_in((*f)->data.data(), (*f)->data.size()), (*f)->data.size()};
          },
          [enc] { enc->reset(); }};
}

// x264's option banner, which the helper leaves out of its access units: an SEI of
// unregistered user data.
bool is_banner(const x264_nal_t& nal) {
  if (nal.i_type != NAL_SEI || nal.i_payload < 6) return false;
  const int start = nal.p_payload[2] == 1 ? 3 : 4;
  return nal.i_payload > start + 1 && nal.p_payload[start + 1] == 5;
}

// Bare x264 with the helper's parameters on the NV12 pictures.
Side bare_x264(const Pictures& nv12, int threads) {
  struct State {
    x264_t* x = nullptr;
    std::int64_t pts = 0;
  };
  auto s = std::make_shared<State>();
  return {nv12.size(),
          [s, threads] {
            x264_param_t p;
            codec::mf::x264_settings(params(), &p);
            p.i_log_level = X264_LOG_NONE;
            p.i_threads = threads;
            s->x = x264_encoder_open(&p);
            s->pts = 0;
            if (!s->x) give_up("x264_encoder_open");
          },
          [s, &nv12](std::size_t i) -> Made {
            x264_picture_t in, out;
            x264_picture_init(&in);
            in.img.i_csp = X264_CSP_NV12;
            in.img.i_plane = 2;
            in.img.plane[0] = const_cast<std::uint8_t*>(nv12[i].data());
            in.img.i_stride[0] = kW;
            in.img.plane[1] = in.img.plane[0] + kW * kH;
            in.img.i_stride[1] = kW;
            in.i_pts = s->pts;
            s->pts += 333333;
            x264_nal_t* nals;
            int n;
            if (x264_encoder_encode(s->x, &nals, &n, &in, &out) <= 0) return {};
            Made made;
            for (int k = 0; k < n; ++k) {
              if (is_banner(nals[k])) continue;
              // Counted as ours counts its access units, so that both sides pay the same.
              const auto size = static_cast<std::size_t>(nals[k].i_payload);
              made += {h264_bench::slices_in(nals[k].p_payload, size), size};
            }
            return made;
          },
          [s] { x264_encoder_close(s->x); }};
}

// Bare OpenH264 with the helper's settings on the I420 pictures.
Side bare_openh264(const std::string& library, bool old_layout, const Pictures& i420, int threads) {
  auto enc = std::make_shared<std::unique_ptr<h264_bench::BareOpenH264>>();
  return {i420.size(),
          [=] {
            *enc = h264_bench::BareOpenH264::open(library.c_str(), kW, kH, threads, old_layout);
            if (!*enc) give_up(library + " does not load");
          },
          [enc, &i420](std::size_t i) { return (*enc)->encode(i420[i].data()); },
          [enc] { enc->reset(); }};
}

// Bare libavcodec, set up as the helper sets it up (its threading and size limit), handing each
// picture to `on_frame`.
Side bare_decoder(const Pictures& stream, std::function<void(const AVFrame&)> on_frame = nullptr) {
  struct State {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
  };
  auto s = std::make_shared<State>();
  return {stream.size(),
          [s] {
            const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_H264);
            s->ctx = avcodec_alloc_context3(c);
            s->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
            s->ctx->thread_type = FF_THREAD_SLICE;
            s->ctx->thread_count = 0;
            s->ctx->max_pixels = static_cast<std::int64_t>(codec::kMaxDecodedPixels);
            if (avcodec_open2(s->ctx, c, nullptr) < 0) give_up("avcodec_open2");
            s->pkt = av_packet_alloc();
            s->frame = av_frame_alloc();
          },
          [s, &stream, on_frame](std::size_t i) -> Made {
            const auto& au = stream[i];
            av_new_packet(s->pkt, static_cast<int>(au.size()));
            std::copy(au.begin(), au.end(), s->pkt->data);
            avcodec_send_packet(s->ctx, s->pkt);
            av_packet_unref(s->pkt);
            Made pictures;
            while (avcodec_receive_frame(s->ctx, s->frame) == 0) {
              if (on_frame) on_frame(*s->frame);
              av_frame_unref(s->frame);
              ++pictures.units;
            }
            return pictures;
          },
          [s] {
            av_frame_free(&s->frame);
            av_packet_free(&s->pkt);
            avcodec_free_context(&s->ctx);
          }};
}

// The helper's mf-h264 decoder on `stream`.
Side ours_decoder(const Pictures& stream) {
  auto d = std::make_shared<std::unique_ptr<codec::Decoder>>();
  return {stream.size(),
          [d] {
            auto opened = codec::mf::open_decoder();
            if (!opened) give_up(opened.error().display());
            *d = std::move(*opened);
          },
          [d, &stream](std::size_t i) -> Made {
            auto pic = (*d)->decode(stream[i]);
            return {pic && *pic ? 1u : 0u, 0};
          },
          [d] { d->reset(); }};
}

// --- What the helper does beyond the bare libraries, alone ---

// Milliseconds a picture of the NV12 conversion on kept workers, or on threads started for
// each picture.
double nv12_conversion_ms(const Pictures& pictures, bool kept) {
  std::vector<std::uint8_t> scratch;
  codec::convert::Workers workers;
  const Side s{pictures.size(), [] {},
               [&](std::size_t i) -> Made {
                 (void)(kept ? codec::convert::to_nv12_parallel(image(pictures[i]), scratch, workers)
                             : codec::convert::to_nv12_parallel(image(pictures[i]), scratch));
                 return {};
               },
               [] {}};
  return 1000.0 / best_solo_fps(s);
}

// The decoder's NV12 copy alone (what it does beyond the bare decoder: interleaving the chroma
// planes libavcodec gives), in milliseconds a picture: the median over the stream's pictures,
// each copied right after libavcodec decoded it.
double nv12_copy_ms(const Pictures& stream) {
  std::vector<double> ms;
  const Side s = bare_decoder(stream, [&](const AVFrame& frame) {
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
  for (int r = 0; r < kSoloRounds; ++r) (void)solo_seconds(s);
  return bench::percentile(ms, 0.5);
}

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

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv(codec::oh264::kLibraryVariable);
  const std::string library = env && *env ? env : "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
  setenv(codec::oh264::kLibraryVariable, library.c_str(), 1);
  const bool old_layout = codec::oh264::old_layout(codec::oh264::library_version());
  // The helper's encoder threads, for the bare OpenH264 baseline.
  const int oh_threads = codec::oh264::encoder_threads(std::thread::hardware_concurrency());

  cpu_set_t starting_cores;
  sched_getaffinity(0, sizeof starting_cores, &starting_cores);
  const Pictures pictures = screen_pictures();
  Pictures nv12(kFrames), i420(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    (void)codec::convert::to_nv12_parallel(image(pictures[i]), nv12[i]);
    (void)codec::convert::to_i420_parallel(image(pictures[i]), i420[i]);
  }
  const Side sw = ours_encoder([] { return codec::mf::open_encoder(params(), true); }, pictures);
  const Side bare_sw = bare_x264(nv12, X264_THREADS_AUTO);
  const Side oh = ours_encoder([] { return codec::oh264::open_encoder(params()); }, pictures);
  const Side bare_oh = bare_openh264(library, old_layout, i420, oh_threads);

  // `h264_bench only PART [ROUNDS]`: that one side alone (sw, bare-sw, oh264, bare-oh264, dec,
  // bare-dec), three rounds unless told, for a profiler.
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "only") {
    const std::string part = argv[2];
    const int rounds = argc == 4 ? std::atoi(argv[3]) : kSoloRounds;
    const Pictures stream = part == "dec" || part == "bare-dec" ? h264_stream(pictures) : Pictures{};
    const Side dec = ours_decoder(stream), bare_dec = bare_decoder(stream);
    const Side* side = part == "sw"           ? &sw
                       : part == "bare-sw"    ? &bare_sw
                       : part == "oh264"      ? &oh
                       : part == "bare-oh264" ? &bare_oh
                       : part == "dec"        ? &dec
                       : part == "bare-dec"   ? &bare_dec
                                              : nullptr;
    if (!side) give_up("unknown part " + part);
    for (int r = 0; r < rounds; ++r) std::printf("%s %.1f fps\n", part.c_str(), (side->items - 1) / solo_seconds(*side));
    return 0;
  }

  const Figure sw_figure = take_figure(sw, bare_sw, kEncoderRounds);
  report("mf-sw", sw_figure, 0.85);
  report("openh264", take_figure(oh, bare_oh, kEncoderRounds), 0.85);
  // What the helper's encoders do beyond the bare library: the colour conversion, on the
  // workers an encoder keeps, and on threads started for every picture.
  const double kept_ms = nv12_conversion_ms(pictures, true);
  std::printf("NV12 conversion alone: %.2f ms a picture on kept workers (%.0f %% of mf-sw's %.2f ms), %.2f ms on fresh threads\n",
              kept_ms, 100 * kept_ms * sw_figure.ours_fps / 1000, 1000 / sw_figure.ours_fps,
              nv12_conversion_ms(pictures, false));

  const Pictures stream = h264_stream(pictures);
  report("mf-h264", take_figure(ours_decoder(stream), bare_decoder(stream), kDecoderRounds), 0.9);
  std::printf("decoder's NV12 copy alone: %.3f ms a picture\n", nv12_copy_ms(stream));

  for (int wanted : {2, 4}) {
    const int cores = use_cores(starting_cores, wanted);
    std::printf("1080p on %d cores: x264 %.1f fps (expected >= 60), openh264 %.1f fps (expected >= 30)\n", cores,
                best_solo_fps(bare_x264(nv12, cores)), best_solo_fps(bare_openh264(library, old_layout, i420, cores)));
  }
  return 0;
}
