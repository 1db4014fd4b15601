// Fuzzes the mf-h264 decoder and its NV12 copy on arbitrary bytes, as a peer's shared screen or
// call video reaches it: the input is cut into access units the way a sender's stream is, and
// every picture that comes out must be a whole NV12 picture within the size bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/log.h"
#include "screen-helper/codec/mf_decoder.h"

namespace {

// The start of each NAL unit (after its start code) and its type.
struct Nal {
  std::size_t start;  // the first byte of the start code
  int type;
};

std::vector<Nal> nal_units(std::span<const std::uint8_t> b) {
  std::vector<Nal> out;
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      const std::size_t start = i > 0 && b[i - 1] == 0 ? i - 1 : i;
      out.push_back({start, b[i + 3] & 0x1f});
      i += 2;
    }
  }
  return out;
}

// A new access unit begins at a delimiter or a sequence parameter set, and at a slice that
// follows a slice.
std::vector<std::span<const std::uint8_t>> access_units(std::span<const std::uint8_t> b) {
  const auto nals = nal_units(b);
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t begin = 0;
  int previous = -1;
  for (const Nal& n : nals) {
    const bool slice = n.type == 1 || n.type == 5;
    const bool previous_slice = previous == 1 || previous == 5;
    if (n.start > begin && (n.type == 9 || n.type == 7 || (slice && previous_slice))) {
      out.push_back(b.subspan(begin, n.start - begin));
      begin = n.start;
    }
    previous = n.type;
  }
  if (begin < b.size()) out.push_back(b.subspan(begin));
  return out;
}

void check(const codec::DecodedPicture& p) {
  const std::size_t w = p.width, h = p.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const bool whole = p.layout == codec::PlaneLayout::nv12 && w > 0 && h > 0 &&
                     std::uint64_t{w} * h <= codec::kMaxDecodedPixels && p.stride_y >= w &&
                     p.y.size() == p.stride_y * h && p.stride_u == 2 * cw && p.u.size() == 2 * cw * ch &&
                     p.v.empty();
  if (!whole) {
    std::fprintf(stderr, "h264_decoder_fuzz: a picture that is not a whole NV12 picture\n");
    std::abort();
  }
  // The luma plane is the decoder's own buffer: reading its ends lets the address sanitizer
  // catch a plane that claims more than the buffer holds.
  volatile std::uint8_t ends = p.y[0] ^ p.y[p.y.size() - 1] ^ p.u[0] ^ p.u[p.u.size() - 1];
  (void)ends;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libavcodec's complaints about broken streams are the expected answer here.
  base::log::init("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoder = codec::mf::MfDecoder::open();
  if (!decoder) std::abort();
  for (auto au : access_units(std::span<const std::uint8_t>(data, size))) {
    auto pic = (*decoder)->decode(au);
    if (pic && *pic) check(**pic);
  }
  return 0;
}
