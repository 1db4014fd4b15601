/*
 * Checks each packet a viewer takes and keeps the counts Counts::line prints: payload checks, plus
 * gap and duplicate tracking by sequence number once a key frame was seen, with old gaps aged into
 * losses.
 */
#include "tools/screen-peer/counts.h"

#include <algorithm>

#include "tools/screen-peer/peer.h"

namespace screen_peer {
namespace {

constexpr std::uint64_t kLongestSkip = 10000;  // past any key-frame interval
constexpr std::uint64_t kLateWindow = 300;

}  // namespace

void Counts::add(const screen::wire::Packet& p) {
  const std::uint64_t seq = p.header.seq;
  if (!payload_intact(seq, p.payload)) ++corrupt_;
  // A jump past kLongestSkip counts once as corrupt instead of putting thousands of numbers into
  // the hole sets.
  if (keyed_ && seq > last_seq_ + kLongestSkip) {
    ++corrupt_;
  } else if (keyed_ && seq > last_seq_) {
    // Numbers skipped before a key frame only wait in skipped_ for late deltas to take them;
    // numbers skipped before a delta stay bad until they arrive.
    auto& holes = p.header.key ? skipped_ : missing_;
    for (std::uint64_t s = last_seq_ + 1; s < seq; ++s) holes.insert(s);
  } else if (keyed_ && missing_.erase(seq) == 0 && skipped_.erase(seq) == 0) {
    ++corrupt_;
  }
  if (packets_++ == 0) first_seq_ = seq;
  last_seq_ = std::max(last_seq_, seq);
  if (p.header.key) {
    ++keys_;
    keyed_ = true;
  }
  // Example 1 key, 3, 400: holes 2 and 4..99 pass the window and become 97 lost, 100..399 stay
  // missing, so bad is 397.
  while (!missing_.empty() && *missing_.begin() + kLateWindow < last_seq_) {
    missing_.erase(missing_.begin());
    ++lost_;
  }
  while (!skipped_.empty() && *skipped_.begin() + kLateWindow < last_seq_) skipped_.erase(skipped_.begin());
}

std::string Counts::line() const {
  return R"({"packets":)" + std::to_string(packets_) + R"(,"keys":)" + std::to_string(keys_) + R"(,"bad":)" +
         std::to_string(bad()) + R"(,"first_seq":)" + std::to_string(first_seq_) + R"(,"last_seq":)" +
         std::to_string(last_seq_) + "}";
}

}  // namespace screen_peer
