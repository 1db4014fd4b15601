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

// A record as the reader holds it: the payload stays valid until the reader's next call.
struct RecordView {
  std::uint8_t kind = 0;
  std::string_view payload;
};

// Buffered reading of one helper's output. Does not own the descriptor.
class HelperReader {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;
  explicit HelperReader(int fd) : fd_(fd), buf_(new char[kBufferSize]) {}

  // The next record, left in place: every read takes whatever the pipe holds, as much as
  // the buffer has room for, and records are handed out where they landed, so a video frame
  // costs no copy of its own. A payload longer than the buffer is gathered apart. None when
  // the output ended cleanly between records (also after 1 to 4 head bytes); an error for a
  // payload over kMaxRecordPayload ("registro grande"), an output that ends inside a payload
  // ("registro cortado"), or a read that fails.
  base::Result<std::optional<RecordView>> next();

 private:
  // Reads into the free end of the buffer; 0 at the end of the output.
  base::Result<std::size_t> fill();
  // Makes the buffer hold `want` bytes from begin_ on, moving them to its start when they
  // would not fit; false when the output ended first.
  base::Result<bool> hold(std::size_t want);

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::string large_;  // the payload of a record longer than the buffer
};

// HelperReader::next with the payload copied out.
base::Result<std::optional<HelperRecord>> read_helper_record(HelperReader& reader);

// One record of `kind` whose payload is `pieces` joined in order.
std::string encode_record(std::uint8_t kind, std::initializer_list<std::string_view> pieces);

}  // namespace call
