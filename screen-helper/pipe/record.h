// The helper record on the helper's standard input and output: one byte of kind, a 32-bit
// big-endian payload length of at most 16 MiB, then the payload. Records follow each other
// with nothing between them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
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

// A payload built behind room for its record's head, so that the whole record leaves in one
// write(2) without a copy (Output::write_record fills the head in).
class FramedPayload {
 public:
  FramedPayload() : bytes_(kHeadSize) {}
  explicit FramedPayload(std::size_t size) : bytes_(kHeadSize + size) {}
  // Copies the bytes behind the room; for small payloads built elsewhere.
  static FramedPayload of(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kHeadSize + payload.size());
    bytes.resize(kHeadSize);  // only the room is zeroed before the copy
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return FramedPayload(std::move(bytes));
  }

  std::span<std::uint8_t> payload() { return std::span(bytes_).subspan(kHeadSize); }
  std::span<const std::uint8_t> payload() const {
    return std::span<const std::uint8_t>(bytes_).subspan(kHeadSize);
  }
  std::size_t size() const { return bytes_.size() - kHeadSize; }

  // The room and the payload, for the writer.
  std::span<std::uint8_t> record() { return bytes_; }

 private:
  explicit FramedPayload(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::vector<std::uint8_t> bytes_;
};

}  // namespace helper_pipe
