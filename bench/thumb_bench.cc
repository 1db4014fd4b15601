// The thumbnail cache against bare work on the same files: making a thumbnail of a 12 MP JPEG
// against a full-size libjpeg decode of it (goal <= 1.3x), a cache hit against a bare stat and
// read of the cached file (goal <= 2x), and the peak memory of four 24 MP JPEGs going through
// the gate at once against four decoded RGB buffers (goal <= 1.5x).
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/pickers/thumbs.h"
#include "core/image/image.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A picture with some texture, so that the encoder and decoder do real work.
fs::path write_jpeg(const fs::path& dir, const char* name, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = rgb.data() + (std::size_t{y} * w + x) * 3;
      const auto noise = static_cast<std::uint8_t>(rng() & 31);
      p[0] = static_cast<std::uint8_t>(x * 255 / w) ^ noise;
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x + y) & 255);
    }
  }
  auto jpeg = image::encode_jpeg(rgb, w, h, 90, image::Chroma::half);
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()),
                                             static_cast<std::streamsize>(jpeg->size()));
  return path;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

void bare_decode(const fs::path& p) {
  const auto data = read_file(p);
  jpeg_decompress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  std::vector<std::uint8_t> row(std::size_t{info.output_width} * info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&info, &r, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
}

template <class F>
double best_ms(int rounds, F&& f) {
  double best = 1e18;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// VmHWM or VmRSS of /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return 0;
}

// The peak so far forgotten, so that the generation of the pictures does not count.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A plain stat and read(2) of the whole file, as the cache's own read does.
void stat_and_read(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("thumb-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "cache");
  ::setenv("VOKRA_DATA", dir.c_str(), 1);
  const fs::path twelve = write_jpeg(dir, "12mp.jpg", 4000, 3000);
  std::vector<fs::path> big;
  for (int i = 0; i < 4; ++i) {
    big.push_back(write_jpeg(dir, ("24mp-" + std::to_string(i) + ".jpg").c_str(), 6000, 4000));
  }

  const double make = best_ms(5, [&] { (void)pickers::make_thumbnail(twelve); });
  const double decode = best_ms(5, [&] { bare_decode(twelve); });
  std::printf("make_thumbnail 12 MP %.2f ms, bare full-size decode %.2f ms: %.3fx (goal <= 1.3x)\n",
              make, decode, make / decode);

  const fs::path cache = dir / "cache";
  (void)pickers::cached_thumbnail(cache, twelve.string());
  fs::path cached;
  for (const auto& e : fs::directory_iterator(cache)) cached = e.path();
  const double hit = best_ms(200, [&] { (void)pickers::cached_thumbnail(cache, twelve.string()); });
  const double bare = best_ms(200, [&] { stat_and_read(cached); });
  std::printf("cache hit %.3f ms, bare stat + read %.3f ms: %.3fx (goal <= 2x)\n", hit, bare,
              hit / bare);

  // Four pictures through the gate at once, from a fresh cache each.
  fs::remove_all(dir / "cache" / "thumbs");
  reset_peak();
  const long before = status_kib("VmRSS:");
  boost::asio::io_context io;
  std::atomic<int> answered{0};
  for (const auto& p : big) {
    boost::asio::co_spawn(io, pickers::thumb_task(p.string(), [&](pickers::ThumbResponse) { ++answered; }),
                          boost::asio::detached);
  }
  io.run();
  const double growth_mib = double(status_kib("VmHWM:") - before) / 1024;
  const double rgb_mib = 4.0 * 6000 * 4000 * 3 / (1024 * 1024);
  std::printf("four 24 MP through the gate (%zu permits): peak RSS +%.1f MiB, four RGB buffers %.1f "
              "MiB: %.3fx (goal <= 1.5x), %d answered\n",
              pickers::gate_permits(::sysconf(_SC_NPROCESSORS_ONLN)), growth_mib, rgb_mib,
              growth_mib / rgb_mib, answered.load());
  fs::remove_all(dir);
  return 0;
}
