// For the media fuzz targets: whether a split input is given back by writing what was read,
// and the walk over a sequence of control frames.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "screen/wire/frame.h"

namespace fuzz {

// The text of the first difference between `in` and `head` (our writing of the fields read)
// followed by `rest` (the bytes handed on), the byte at `key_at` compared as 1 or 0 since any
// non-zero key byte reads as a key frame; nullptr when there is none.
inline const char* written_back(std::span<const std::uint8_t> in,
                                std::span<const std::uint8_t> head, std::size_t key_at,
                                std::span<const std::uint8_t> rest) {
  if (head.size() + rest.size() != in.size()) return "the parts do not add up to the input";
  if (head[key_at] != (in[key_at] != 0 ? 1 : 0)) return "the key byte was misread";
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (i != key_at && head[i] != in[i]) return "the header writes back otherwise";
  }
  if (!std::equal(rest.begin(), rest.end(), in.begin() + head.size())) {
    return "the payload is not the rest of the stream";
  }
  return nullptr;
}

// Calls body(frame body) for each whole frame at the start of `in`; aborts through `fault` when
// a split frame's length is wrong.
template <class Body, class Fault>
void for_each_frame(std::span<const std::uint8_t> in, Body body, Fault fault) {
  while (!in.empty()) {
    std::size_t used = 0;
    auto b = screen::wire::split_frame(in, used);
    if (!b || !*b) return;
    if (used != (*b)->size() + 4 || used > in.size()) fault("a frame's length is wrong");
    body(**b);
    in = in.subspan(used);
  }
}

}  // namespace fuzz
