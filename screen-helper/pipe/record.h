// The helper record on the helper's standard input and output: one byte of kind, a 32-bit
// big-endian payload length of at most 16 MiB, then the payload. Records follow each other
// with nothing between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace helper_pipe {

inline constexpr std::size_t kHeadSize = 5;
inline constexpr std::uint32_t kMaxPayload = 16 * 1024 * 1024;  // inclusive

// The kinds this program writes and reads.
enum Kind : std::uint8_t {
  kVideo = 1,      // MediaHeader, then one H.264 access unit in Annex B form
  kJson = 2,       // one compact JSON object, no line end
  kAudio = 3,      // audio header, then one Opus packet
  kPeerVideo = 4,  // 16-bit big-endian peer id, then as kVideo
  kPeerAudio = 5,  // 16-bit big-endian peer id, then as kAudio
};

struct Record {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
};

}  // namespace helper_pipe
