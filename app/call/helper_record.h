// The records exchanged with the media helper over its pipes: a kind byte, the payload length
// as an unsigned 32-bit big-endian number, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace call {

// The largest payload accepted from a helper (16 MiB, inclusive).
inline constexpr std::uint32_t kMaxRecordPayload = 16u << 20;

inline constexpr std::uint8_t kRecordVideo = 1;
inline constexpr std::uint8_t kRecordJson = 2;
inline constexpr std::uint8_t kRecordAudio = 3;
inline constexpr std::uint8_t kRecordPeerVideo = 4;
inline constexpr std::uint8_t kRecordPeerAudio = 5;

struct HelperRecord {
  std::uint8_t kind = 0;
  std::string payload;
};

// Buffered reading of one helper's output. Does not own the descriptor.
class HelperReader {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;
  // Reads of at least this much, with nothing buffered, bypass the buffer.
  static constexpr std::size_t kDirectRead = 16 << 10;
  // A refill while a record's head is awaited takes at most this much: what follows a head is
  // most often the rest of a video frame, cheaper read straight into its record than copied
  // out of the buffer.
  static constexpr std::size_t kHeadRefill = 4 << 10;
  explicit HelperReader(int fd) : fd_(fd), buf_(new char[kBufferSize]) {}

  // Up to n bytes appended to `out`; 0 at the end of the output. An empty buffer is refilled
  // with at most `refill` bytes. Fails with the system's error.
  base::Result<std::size_t> read_some(std::string& out, std::size_t n, std::size_t refill = kBufferSize);

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

// One record; none when the output ended cleanly between records (also after 1 to 4 head
// bytes); an error for a payload over kMaxRecordPayload ("registro grande"), an output that
// ends inside a payload, or a read that fails.
base::Result<std::optional<HelperRecord>> read_helper_record(HelperReader& reader);

// One record of `kind` whose payload is `pieces` joined in order.
std::string encode_record(std::uint8_t kind, std::initializer_list<std::string_view> pieces);

}  // namespace call
