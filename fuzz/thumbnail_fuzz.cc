// Fuzzes the thumbnail maker on arbitrary file contents, as a user may attach any file that
// starts like a picture: no input may crash it or make it allocate past the decode limit, and
// any thumbnail it gives is a JPEG that fits the size limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/client/messaging/thumbnail.h"

// A 200-byte header may declare a picture near the full limit, whose decoding and shrinking
// takes tens of seconds under the sanitizers: every limit check is still reached below it.
constexpr std::uint64_t kFuzzDecodeBytes = 16 * 1024 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = client::make_thumbnail(std::span<const std::uint8_t>(data, size), kFuzzDecodeBytes);
  if (!t) return 0;
  const auto& j = t->jpeg;
  const bool jpeg = j.size() >= 4 && j[0] == 0xFF && j[1] == 0xD8 && j[j.size() - 2] == 0xFF &&
                    j[j.size() - 1] == 0xD9;
  if (!jpeg || j.size() > client::kMaxThumbnail || t->w == 0 || t->h == 0 ||
      std::uint64_t{t->w} * t->h * 4 > kFuzzDecodeBytes) {
    std::fprintf(stderr, "thumbnail_fuzz: a thumbnail outside its limits\n");
    std::abort();
  }
  return 0;
}
