// Conversion of a VideoImage to the planar 4:2:0 picture an H.264 encoder takes: I420 for the
// software encoders, NV12 for the hardware ones. Four-byte pictures become BT.709
// limited-range YCbCr in integer arithmetic, in chunks of row pairs, each on a worker thread
// of its own, all finished before the call returns: threads started for the call, or the
// caller's `Workers` kept from one picture to the next. I420 pictures are only cropped or
// repacked, on the calling thread. The result is always of even size (an odd last column or
// row is dropped) and `out` ends holding exactly W × H × 3/2 bytes, every one written by the
// call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "screen-helper/codec/codec.h"

namespace codec::convert {

// Both fail with "imagen incompleta", reading nothing, for a picture below 2 × 2, a four-byte
// picture of fewer than (H − 1) × stride + 4 × W bytes (its last pixel, (W − 1, H − 1), whole,
// also when an odd last column or row is dropped), or an I420 picture shorter than its three
// planes.
base::Result<void> to_i420_parallel(const VideoImage& image, std::vector<std::uint8_t>& out);
base::Result<void> to_nv12_parallel(const VideoImage& image, std::vector<std::uint8_t>& out);

class Workers;
// The same on `workers`, whose threads stay for the next picture.
base::Result<void> to_i420_parallel(const VideoImage& image, std::vector<std::uint8_t>& out,
                                    Workers& workers);
base::Result<void> to_nv12_parallel(const VideoImage& image, std::vector<std::uint8_t>& out,
                                    Workers& workers);

// Row pairs [first, first + count) of the picture.
struct ChunkRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  bool operator==(const ChunkRange&) const = default;
};

// How many workers convert a picture of `pixels` (width × height, odd sides included) on a
// machine reporting `cpus` processors (0 when unknown): 1 below 600000, else 2 to 4.
unsigned worker_count(std::uint64_t pixels, unsigned cpus);

// The non-empty chunks of ⌈pairs / workers⌉ row pairs each, the last one holding the rest.
std::vector<ChunkRange> plan_chunks(std::uint32_t pairs, unsigned workers);

// The work of one worker: row pairs `range` of a four-byte `image`, W = its width rounded down
// to even, into the Y plane and either the U and V planes or, for NV12, the interleaved plane
// `u` (Cb first; `v` unused). The planes are the whole picture's; the worker writes only its
// own rows of them.
struct Chunk {
  const VideoImage* image = nullptr;
  std::uint32_t width = 0;  // W
  ChunkRange range;
  std::span<std::uint8_t> y, u, v;
  bool nv12 = false;
};
void convert_rows(const Chunk& chunk);

// Worker threads kept by a caller that converts one picture after another (an encoder), so
// that a picture does not pay for starting and joining its threads: each is started when a
// picture first needs it and joined when the Workers end. Used by one thread at a time.
class Workers {
 public:
  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Converts every chunk on a worker of its own and returns once all are done; a chunk whose
  // worker cannot be started is converted on the calling thread, so the picture is whole.
  void run(std::span<const Chunk> chunks);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace codec::convert
