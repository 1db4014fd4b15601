// Call audio against the bare libraries on the same blocks: the echo canceller against bare
// ProcessStream + ProcessReverseStream per 10 ms, the encoder against bare opus_encode_float
// and the mixer (push and two pulls per peer) against bare opus_decode_float, per 20 ms; and,
// recorded only, a jitter buffer push + pop with a full window and the microphone path
// (canceller and encoder) per 10 ms.
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "media-audio/aec.h"
#include "media-audio/encoder.h"
#include "media-audio/jitter.h"
#include "media-audio/mixer.h"

namespace {

using media_audio::EchoCanceller;
using media_audio::Encoder;
using media_audio::NsMode;

// 2 s of a voice-like signal: harmonics of 180 Hz with noise, in 10 ms blocks.
std::vector<float> voice() {
  // A fixed seed gives every run and every benchmark the same signal.
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 0.01f);
  // 96000 samples at 48 kHz is 2 s, which is 200 blocks of 480 and 100 frames of 960, so no
  // subspan runs past the end.
  std::vector<float> v(96000);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = double(i) / 48000.0;
    // Amplitudes 0.2 + 0.1 + 0.05 peak near 0.35 before the noise (σ 0.01), well within ±1.
    v[i] = float(0.2 * std::sin(2 * std::numbers::pi * 180 * t) +
                 0.1 * std::sin(2 * std::numbers::pi * 360 * t) +
                 0.05 * std::sin(2 * std::numbers::pi * 540 * t)) + n(rng);
  }
  return v;
}

const std::vector<float>& signal() {
  // Built once on first use and shared, so making the signal is never timed.
  static const std::vector<float> v = voice();
  return v;
}

void BM_EchoCanceller(benchmark::State& state) {
  auto aec = EchoCanceller::create(NsMode::Low);
  const auto& v = signal();
  // 480 samples is one 10 ms block at 48 kHz.
  std::vector<float> out(480);
  std::size_t at = 0;
  for (auto _ : state) {
    aec->render(std::span(v).subspan(at, 480));
    // The near-end block is taken 1 s (48000 samples) after the far-end one, wrapping: at = 48000
    // gives (48000 + 48000) % 96000 = 0.
    aec->process(std::span(v).subspan((at + 48000) % v.size(), 480), out);
    benchmark::DoNotOptimize(out.data());
    at = (at + 480) % v.size();
  }
}
BENCHMARK(BM_EchoCanceller)->Unit(benchmark::kMicrosecond);

void BM_BareAudioProcessing(benchmark::State& state) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  apm->high_pass_filter()->Enable(true);
  apm->echo_cancellation()->Enable(true);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
  apm->noise_suppression()->Enable(true);
  apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
  apm->gain_control()->set_compression_gain_db(15);
  apm->gain_control()->set_target_level_dbfs(3);
  apm->gain_control()->enable_limiter(true);
  apm->gain_control()->Enable(true);
  // A 48 kHz mono StreamConfig has 480 frames, so each Process call handles one 10 ms block.
  const webrtc::StreamConfig mono(48000, 1);
  const auto& v = signal();
  std::vector<float> out(480), scratch(480);
  std::size_t at = 0;
  for (auto _ : state) {
    const float* far[] = {v.data() + at};
    // The reverse stream's output lands in scratch and is never read.
    float* s[] = {scratch.data()};
    apm->ProcessReverseStream(far, mono, mono, s);
    // The delay is set before each ProcessStream; 0 because both blocks come from the same buffer.
    apm->set_stream_delay_ms(0);
    const float* near[] = {v.data() + (at + 48000) % v.size()};
    float* o[] = {out.data()};
    apm->ProcessStream(near, mono, mono, o);
    benchmark::DoNotOptimize(out.data());
    at = (at + 480) % v.size();
  }
}
BENCHMARK(BM_BareAudioProcessing)->Unit(benchmark::kMicrosecond);

// Per 20 ms: two pushes of 480 samples.
void BM_Encoder(benchmark::State& state) {
  auto enc = Encoder::create(1);
  const auto& v = signal();
  std::size_t at = 0;
  std::uint64_t t = 0;
  for (auto _ : state) {
    // Timestamps are in microseconds: 480 samples is 10 ms, so the second push is at t + 10000.
    benchmark::DoNotOptimize(enc->push(std::span(v).subspan(at, 480), t));
    benchmark::DoNotOptimize(enc->push(std::span(v).subspan(at + 480, 480), t + 10000));
    at = (at + 960) % v.size();
    t += 20000;
  }
}
BENCHMARK(BM_Encoder)->Unit(benchmark::kMicrosecond);

OpusEncoder* bare_encoder() {
  int err = 0;
  // 48 kHz mono in VoIP mode; the returned error code is not checked.
  OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(e, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(e, OPUS_SET_DTX(1));
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(10));
  return e;
}

void BM_BareOpusEncode(benchmark::State& state) {
  OpusEncoder* e = bare_encoder();
  const auto& v = signal();
  unsigned char out[1500];
  std::size_t at = 0;
  for (auto _ : state) {
    // 960 samples is one 20 ms Opus frame, the same audio the two 10 ms encoder pushes cover.
    benchmark::DoNotOptimize(opus_encode_float(e, v.data() + at, 960, out, sizeof out));
    at = (at + 960) % v.size();
  }
  opus_encoder_destroy(e);
}
BENCHMARK(BM_BareOpusEncode)->Unit(benchmark::kMicrosecond);

// 100 frames of encoded voice, the packets the mixer and the bare decoders are fed.
std::vector<std::vector<std::uint8_t>> packets() {
  OpusEncoder* e = bare_encoder();
  // DTX is turned off so every frame is encoded in full rather than thinned as silence.
  opus_encoder_ctl(e, OPUS_SET_DTX(0));
  const auto& v = signal();
  std::vector<std::vector<std::uint8_t>> out;
  // 96000 / 960 gives 100 packets.
  for (std::size_t at = 0; at + 960 <= v.size(); at += 960) {
    std::vector<std::uint8_t> p(1500);
    // Trims the 1500-byte buffer to the encoded length opus_encode_float returned.
    p.resize(std::size_t(opus_encode_float(e, v.data() + at, 960, p.data(), 1500)));
    out.push_back(std::move(p));
  }
  opus_encoder_destroy(e);
  return out;
}

// Per 20 ms: one packet pushed for each of 4 peers, and each peer pulled twice.
void BM_Mixer4Peers(benchmark::State& state) {
  const auto ps = packets();
  media_audio::Mixer m;
  std::uint64_t frame = 0;
  const std::uint64_t wall = 1'700'000'000'000'000;
  float sum = 0;
  for (auto _ : state) {
    // Every benchmark frame moves wall-clock time on by 20 ms from a fixed microsecond base.
    const std::uint64_t now = wall + frame * 20000;
    for (std::uint16_t peer = 1; peer <= 4; ++peer) {
      (void)m.push(peer, frame * 20000, std::uint32_t(frame), ps[frame % ps.size()], now);
    }
    for (int half = 0; half < 2; ++half) {
      // Two pulls 10 ms apart drain one 20 ms frame per peer; summing the first sample keeps the
      // results in use.
      for (std::uint16_t peer = 1; peer <= 4; ++peer) sum += m.pull(peer, now + half * 10000)[0];
    }
    ++frame;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Mixer4Peers)->Unit(benchmark::kMicrosecond);

void BM_Bare4OpusDecode(benchmark::State& state) {
  const auto ps = packets();
  std::vector<OpusDecoder*> d;
  for (int i = 0; i < 4; ++i) {
    int err = 0;
    d.push_back(opus_decoder_create(48000, 1, &err));
  }
  std::vector<float> out(960);
  std::size_t frame = 0;
  for (auto _ : state) {
    // One packet per iteration, decoded by all four decoders into the same 960-sample buffer.
    const auto& p = ps[frame++ % ps.size()];
    for (OpusDecoder* x : d) {
      benchmark::DoNotOptimize(opus_decode_float(x, p.data(), opus_int32(p.size()), out.data(), 960, 0));
    }
  }
  for (OpusDecoder* x : d) opus_decoder_destroy(x);
}
BENCHMARK(BM_Bare4OpusDecode)->Unit(benchmark::kMicrosecond);

// A push and a pop with 150 transit times in the window (each push sorts them).
void BM_JitterPushPop(benchmark::State& state) {
  media_audio::JitterBuffer jb;
  std::mt19937 rng(5);
  // Transit delays of 0 to 60 ms, randomised so the window holds unordered values.
  std::uniform_int_distribution<int> delay(0, 60000);
  const std::uint64_t wall = 1'700'000'000'000'000;
  std::uint64_t frame = 0;
  // 200 pushes before timing start so the window is already full.
  for (; frame < 200; ++frame) jb.push(std::uint32_t(frame), frame * 20000, {1, 2, 3}, wall + frame * 20000 + delay(rng));
  for (auto _ : state) {
    const std::uint64_t now = wall + frame * 20000;
    // One push and one pop per iteration keep the buffer's fill steady.
    jb.push(std::uint32_t(frame), frame * 20000, {1, 2, 3}, now + delay(rng));
    benchmark::DoNotOptimize(jb.pop(now));
    ++frame;
  }
}
BENCHMARK(BM_JitterPushPop)->Unit(benchmark::kMicrosecond);

// The microphone's path per 10 ms block: far-end reference, canceller, encoder.
void BM_MicrophoneBlock(benchmark::State& state) {
  auto aec = EchoCanceller::create(NsMode::Low);
  auto enc = Encoder::create(1);
  const auto& v = signal();
  std::vector<float> out(480);
  std::size_t at = 0;
  std::uint64_t t = 0;
  for (auto _ : state) {
    aec->render(std::span(v).subspan(at, 480));
    aec->process(std::span(v).subspan((at + 48000) % v.size(), 480), out);
    // The canceller's output block goes straight to the encoder, with t moving 10 ms per block.
    benchmark::DoNotOptimize(enc->push(out, t));
    at = (at + 480) % v.size();
    t += 10000;
  }
}
BENCHMARK(BM_MicrophoneBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
