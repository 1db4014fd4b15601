// Fuzzes the receive side of call audio: the input is a run of voice records as a peer's
// application writes them into the call engine (kind 5: a big-endian 16-bit peer id, the audio
// header and the Opus data), each behind a big-endian 16-bit length. Each payload goes through
// AudioHeader::parse and Mixer::push, and the peer is pulled on a clock that moves 10 ms a
// record; at the end every peer plays one more second. Nothing may crash, hang or read past the
// input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "media-audio/encoder.h"
#include "media-audio/mixer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  media_audio::Mixer mixer;
  std::uint64_t now = 1'700'000'000'000'000;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t n = std::size_t(in[0]) << 8 | in[1];
    in = in.subspan(2);
    const auto payload = in.first(std::min(n, in.size()));
    in = in.subspan(payload.size());
    now += 10000;
    if (payload.size() < 2) continue;
    const std::uint16_t peer = std::uint16_t(payload[0] << 8 | payload[1]);
    auto parsed = media_audio::AudioHeader::parse(payload.subspan(2));
    if (!parsed) continue;
    if (parsed->header.level > media_audio::AudioHeader::kMaxLevel) std::abort();
    std::vector<std::uint8_t> opus(parsed->opus.begin(), parsed->opus.end());
    if (!mixer.push(peer, parsed->header.ts_us, parsed->header.seq, std::move(opus), now)) {
      std::abort();
    }
    for (float s : mixer.pull(peer, now)) {
      if (s != s) std::abort();  // a decoder never hands out NaN
    }
  }
  std::vector<std::uint16_t> peers;
  for (const auto& [id, p] : mixer.peers()) peers.push_back(id);
  for (int block = 0; block < 100; ++block) {
    now += 10000;
    for (std::uint16_t id : peers) mixer.pull(id, now);
  }
  mixer.stats();
  return 0;
}
