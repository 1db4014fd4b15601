// What a viewer of screen-peer counts of the packets it takes: every packet, its key frames and
// the bad ones. Bad are a payload that is not the synthetic one of its sequence and, once a key
// frame was seen, a sequence number seen twice or one still missing before a delta frame. A key
// frame may overtake the delta frames before it, which then fill their places late; the host
// skips a slow viewer's frames up to the next key frame, so the numbers missing before a key
// frame are its choice, not damage. A place still empty 300 numbers later counts as lost.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "screen/wire/packet.h"

namespace screen_peer {

class Counts {
 public:
  void add(const screen::wire::Packet& p);
  std::uint64_t bad() const { return corrupt_ + lost_ + missing_.size(); }
  // {"packets":N,"keys":K,"bad":B,"first_seq":S,"last_seq":L}, L the highest so far.
  std::string line() const;

 private:
  std::uint64_t packets_ = 0, keys_ = 0, corrupt_ = 0, lost_ = 0, first_seq_ = 0, last_seq_ = 0;
  std::set<std::uint64_t> missing_, skipped_;
  bool keyed_ = false;
};

}  // namespace screen_peer
