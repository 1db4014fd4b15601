// The helper's pixel work against libyuv on the same pictures: colour conversion at 1080p,
// the exact-half and bilinear resampling of shared screens, the call engine's I420 scaling,
// and the record writer's throughput (from pieces, or built behind room for its head) against
// bare write(2) to /dev/null and to a pipe.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "screen-helper/call/yuv.h"
#include "screen-helper/codec/convert.h"
#include "screen-helper/pipe/writer.h"
#include "screen-helper/scale/scale.h"

namespace {

using Buf = std::vector<std::uint8_t>;

Buf picture(std::size_t bytes) {
  std::mt19937 rng(7);
  Buf b(bytes);
  // A screen-like picture: runs of one colour with noise, not pure noise.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t((i / 64) * 13 + (rng() & 7));
  return b;
}

constexpr std::uint32_t kW = 1920, kH = 1080;

void BM_ToI420Parallel(benchmark::State& state) {
  const Buf px = picture(std::size_t{kW} * kH * 4);
  Buf out;
  for (auto _ : state) {
    (void)codec::convert::to_i420_parallel({px, kW, kH, kW * 4, codec::PixelLayout::bgrx}, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ToI420Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToNV12Parallel(benchmark::State& state) {
  const Buf px = picture(std::size_t{kW} * kH * 4);
  Buf out;
  for (auto _ : state) {
    (void)codec::convert::to_nv12_parallel({px, kW, kH, kW * 4, codec::PixelLayout::bgrx}, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ToNV12Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The worker body over `workers` threads of its own (1: on the calling thread), to show the
// figure for one worker and for two cores.
void BM_ToI420Workers(benchmark::State& state) {
  const Buf px = picture(std::size_t{kW} * kH * 4);
  const codec::VideoImage img{px, kW, kH, kW * 4, codec::PixelLayout::bgrx};
  Buf out(std::size_t{kW} * kH * 3 / 2);
  std::span<std::uint8_t> all(out);
  const std::size_t luma = std::size_t{kW} * kH;
  const auto workers = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (const auto& range : codec::convert::plan_chunks(kH / 2, workers)) {
      const codec::convert::Chunk chunk{&img, kW, range, all.first(luma),
                                        all.subspan(luma, luma / 4), all.subspan(luma * 5 / 4)};
      if (workers == 1) {
        codec::convert::convert_rows(chunk);
      } else {
        threads.emplace_back(codec::convert::convert_rows, chunk);
      }
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ToI420Workers)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibyuvARGBToI420(benchmark::State& state) {
  const Buf px = picture(std::size_t{kW} * kH * 4);
  Buf out(std::size_t{kW} * kH * 3 / 2);
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + kW * kH;
  std::uint8_t* v = u + kW * kH / 4;
  for (auto _ : state) {
    libyuv::ARGBToI420(px.data(), kW * 4, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibyuvARGBToI420)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibyuvARGBToNV12(benchmark::State& state) {
  const Buf px = picture(std::size_t{kW} * kH * 4);
  Buf out(std::size_t{kW} * kH * 3 / 2);
  for (auto _ : state) {
    libyuv::ARGBToNV12(px.data(), kW * 4, out.data(), kW, out.data() + kW * kH, kW, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibyuvARGBToNV12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResizeHalf4K(benchmark::State& state) {
  const Buf px = picture(3840ull * 2160 * 4);
  Buf out;
  for (auto _ : state) {
    (void)scale::resize({px, 3840, 2160, 3840 * 4}, 1920, 1080, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResizeHalf4K)->Unit(benchmark::kMillisecond);

void BM_LibyuvARGBScaleBox4K(benchmark::State& state) {
  const Buf px = picture(3840ull * 2160 * 4);
  Buf out(std::size_t{kW} * kH * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(px.data(), 3840 * 4, 3840, 2160, out.data(), kW * 4, kW, kH, libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibyuvARGBScaleBox4K)->Unit(benchmark::kMillisecond);

void BM_ResizeBilinear1440p(benchmark::State& state) {
  const Buf px = picture(2560ull * 1440 * 4);
  Buf out;
  for (auto _ : state) {
    (void)scale::resize({px, 2560, 1440, 2560 * 4}, kW, kH, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResizeBilinear1440p)->Unit(benchmark::kMillisecond);

void BM_LibyuvARGBScaleBilinear1440p(benchmark::State& state) {
  const Buf px = picture(2560ull * 1440 * 4);
  Buf out(std::size_t{kW} * kH * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(px.data(), 2560 * 4, 2560, 1440, out.data(), kW * 4, kW, kH,
                      libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibyuvARGBScaleBilinear1440p)->Unit(benchmark::kMillisecond);

void BM_ScaleI420(benchmark::State& state) {
  const Buf px = picture(1280ull * 720 * 3 / 2);
  for (auto _ : state) {
    call::yuv::TilePicture in{px, 1280, 720};  // the copy stands for the camera's new picture
    auto out = call::yuv::scale_i420(std::move(in), 640, 360);
    benchmark::DoNotOptimize(out.bytes.data());
  }
}
BENCHMARK(BM_ScaleI420)->Unit(benchmark::kMicrosecond);

void BM_LibyuvI420Scale(benchmark::State& state) {
  const Buf px = picture(1280ull * 720 * 3 / 2);
  const std::uint8_t* y = px.data();
  const std::uint8_t* u = y + 1280 * 720;
  const std::uint8_t* v = u + 640 * 360;
  for (auto _ : state) {
    Buf copy = px;  // the same copy as above, so both sides pay for it
    benchmark::DoNotOptimize(copy.data());
    Buf out(640 * 360 * 3 / 2);
    libyuv::I420Scale(y, 1280, u, 640, v, 640, 1280, 720, out.data(), 640, out.data() + 640 * 360,
                      320, out.data() + 640 * 360 + 320 * 180, 320, 640, 360,
                      libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibyuvI420Scale)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kRecord = 150 * 1000;

// Where the records go: /dev/null (the writer's own cost), or a pipe emptied by a thread reading
// 64 KiB at a time, as the app reads the helper's standard output.
class Sink {
 public:
  explicit Sink(bool pipe) {
    if (!pipe) {
      write_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_ = std::thread([fd = read_fd_] {
      Buf buf(64 * 1024);
      while (read(fd, buf.data(), buf.size()) > 0) {
      }
    });
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    close(write_fd_);
    if (reader_.joinable()) reader_.join();
    if (read_fd_ >= 0) close(read_fd_);
  }
  int fd() const { return write_fd_; }

 private:
  int write_fd_ = -1, read_fd_ = -1;
  std::thread reader_;
};

void BM_WriteRecord(benchmark::State& state, bool pipe) {
  Sink sink(pipe);
  helper_pipe::Output out(sink.fd());
  const Buf header(25, 1), data = picture(kRecord - 25);
  for (auto _ : state) {
    if (!out.write_record(1, {header, data})) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kRecord + 5)));
}

// A record built behind room for its head, as the call engine's video records are: one write(2).
void BM_WriteFramed(benchmark::State& state, bool pipe) {
  Sink sink(pipe);
  helper_pipe::Output out(sink.fd());
  const Buf data = picture(kRecord);
  helper_pipe::FramedPayload record = helper_pipe::FramedPayload::of(data);
  for (auto _ : state) {
    if (!out.write_record(1, record)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kRecord + 5)));
}

// The same bytes in one write(2), resumed after a short one as a pipe may give.
void BM_BareWrite(benchmark::State& state, bool pipe) {
  Sink sink(pipe);
  const Buf bytes = picture(kRecord + 5);
  for (auto _ : state) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(sink.fd(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kRecord + 5)));
}
// The three pieces write_record hands the kernel (head, media header, data) in one bare writev:
// the kernel's own price for a vector beside a single write.
void BM_BareWritev(benchmark::State& state, bool pipe) {
  Sink sink(pipe);
  const Buf head(5, 1), header(25, 1), data = picture(kRecord - 25);
  for (auto _ : state) {
    iovec iov[] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                   {const_cast<std::uint8_t*>(header.data()), header.size()},
                   {const_cast<std::uint8_t*>(data.data()), data.size()}};
    std::size_t done = 0;
    while (done < kRecord + 5) {
      const ssize_t n = writev(sink.fd(), iov, 3);
      if (n <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      done += static_cast<std::size_t>(n);
      for (std::size_t left = static_cast<std::size_t>(n); iovec& v : iov) {
        const std::size_t take = std::min(left, v.iov_len);
        v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + take;
        v.iov_len -= take;
        left -= take;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kRecord + 5)));
}
BENCHMARK_CAPTURE(BM_WriteRecord, DevNull, false);
BENCHMARK_CAPTURE(BM_WriteFramed, DevNull, false);
BENCHMARK_CAPTURE(BM_BareWrite, DevNull, false);
BENCHMARK_CAPTURE(BM_BareWritev, DevNull, false);
BENCHMARK_CAPTURE(BM_WriteRecord, Pipe, true);
BENCHMARK_CAPTURE(BM_WriteFramed, Pipe, true);
BENCHMARK_CAPTURE(BM_BareWrite, Pipe, true);
BENCHMARK_CAPTURE(BM_BareWritev, Pipe, true);

}  // namespace

BENCHMARK_MAIN();
