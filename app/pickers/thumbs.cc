/*
 * Serves thumbnails of allowed local pictures. serve_thumb decodes the request address into a
 * path, checks it against the picker state and the picture extensions, then spawns thumb_task on
 * the runtime. thumb_task holds a Gate permit while cached_thumbnail runs on the blocking pool: it
 * finds a cache file keyed by path, modification time and size, or makes and stores a new one. The
 * same load-and-reduce steps give the larger previews. prune_thumbs keeps the cache folder under a
 * total size by removing the least recently used files.
 */
#include "app/pickers/thumbs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/lib/runtime.h"
#include "app/pickers/state.h"
#include "base/encoding.h"
#include "base/sodium_once.h"
#include "base/sync/blocking.h"

namespace pickers {
namespace {

namespace fs = std::filesystem;

// The value of a hex digit in either case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the valid UTF-8 sequence at `s[i]`, or 0; `bad` gets how many bytes the
// replacement character stands for (the maximal subpart of a broken sequence).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  // Take "\xE2\x82" at the end of the string. E2 wants three bytes and 82 is in range, so `bad`
  // becomes 2; the end is then reached and 0 is returned, so one replacement covers both bytes.
  const auto b = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // The narrowed second-byte ranges refuse overlong forms after E0 and F0, surrogates after ED,
    // and values past U+10FFFF after F4. C0, C1 and F5 upward fall to the final branch.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    bad = k + 1;
  }
  return len;
}

// Valid sequences are copied; each broken one becomes one U+FFFD, so the result is valid UTF-8.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 1;
    if (std::size_t n = utf8_sequence(s, i, bad)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

// A path ending in "/" gives the empty name, which serve_thumb refuses.
std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Carries the same headers as a success, with an empty body.
ThumbResponse forbidden() { return thumb_response(403, "text/plain", {}); }

std::string random_hex(std::size_t bytes) {
  base::ensure_sodium();
  std::vector<std::uint8_t> buf(bytes);
  // 8 bytes give 16 hex characters.
  randombytes_buf(buf.data(), buf.size());
  return base::hex_encode(buf);
}

// Reads a cache file whole, or nothing.
std::optional<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
  // With O_NOFOLLOW a link at the cache name fails to open and counts as a miss.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  ::close(fd);
  return out;
}

// Two jobs for the same new picture may run at once: each writes a temporary file of its own
// (a shared name would interleave their writes and publish a mixed file), then renames it.
void store(const fs::path& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  // The folder is made and set to mode 0700. Failures there are not checked; a failed open below
  // just skips the store.
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  const fs::path tmp = dir / (name + "." + random_hex(8) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  // rename replaces any file already at the name in one step. On any failure the temporary file is
  // removed and nothing is published.
  if (!ok || ::rename(tmp.c_str(), (dir / name).c_str()) != 0) ::unlink(tmp.c_str());
}

std::uint32_t round_side(double v) {
  // The result is clamped to 1 .. 4294967295: 0.4 gives 1.
  const double r = std::round(v);  // halves away from zero
  if (r < 1) return 1;
  if (r > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

image::Image reduce(const image::Image& img, std::uint32_t w, std::uint32_t h) {
  return image::Image{w, h, image::resample(img, w, h, 4)};
}

}  // namespace

// Leading slashes of the address are dropped before decoding, so an absolute path can only start
// with a percent-encoded "/": "/%2Fhome/a.png" gives "/home/a.png".
std::string request_path(std::string_view address_path) {
  while (!address_path.empty() && address_path.front() == '/') address_path.remove_prefix(1);
  std::string raw;
  raw.reserve(address_path.size());
  for (std::size_t i = 0; i < address_path.size(); ++i) {
    // A "%" is decoded only when the next two characters are both hex digits; "%zz", or "%4" at
    // the end, stays literal.
    if (address_path[i] == '%' && i + 2 < address_path.size()) {
      const int hi = hex_digit(address_path[i + 1]), lo = hex_digit(address_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += address_path[i];
  }
  return lossy_utf8(raw);
}

bool is_image_name(std::string_view name) {
  // The extension is what follows the last dot, compared in ASCII lower case. "a.JPG" passes;
  // "png" has no dot and "dot." has nothing after it, so both fail.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 6> kExts = {"jpg", "jpeg", "png", "gif", "bmp", "webp"};
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

ThumbResponse thumb_response(int status, std::string_view type, std::vector<std::uint8_t> body) {
  ThumbResponse r;
  r.status = status;
  // The response may be cached for an hour and read from any origin.
  r.headers = {{"Content-Type", std::string(type)},
               {"Cache-Control", "max-age=3600"},
               {"Access-Control-Allow-Origin", "*"}};
  r.body = std::move(body);
  return r;
}

void serve_thumb(std::string_view address_path, ThumbResponder respond) {
  std::string path = request_path(address_path);
  const std::string name = file_name(path);
  // 403 when the path is not allowed, ends in "/", or lacks a picture extension; no file is opened
  // in these cases.
  if (!is_allowed(path) || name.empty() || !is_image_name(name)) {
    respond(forbidden());
    return;
  }
  boost::asio::co_spawn(lib::runtime(), thumb_task(std::move(path), std::move(respond)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> thumb_task(std::string path, ThumbResponder respond) {
  // The permit lives until the coroutine ends, after respond, so only as many jobs as the gate has
  // permits occupy the blocking pool at once.
  auto permit = co_await thumb_gate().acquire();
  fs::path dir = lib::thumbs_dir();
  // A named job: g++ 12 destroys the captures of a lambda temporary in a co_await twice.
  auto job = [dir, path]() -> base::Result<Thumb> {
    // An exception from the job becomes an error, so the task still answers.
    try {
      return cached_thumbnail(dir, path);
    } catch (const std::exception& e) {
      return base::fail(base::Error(e.what()));
    }
  };
  auto made = co_await base::sync::run_blocking(std::move(job));
  if (made) {
    respond(thumb_response(200, made->image.type, std::move(made->image.bytes)));
  } else {
    // Any failure, including a missing or undecodable file, answers 415 with an empty body.
    respond(thumb_response(415, "text/plain", {}));
  }
}

std::size_t gate_permits(long processors) {
  // Half the online processors, kept between 2 and 4: 8 gives 4, 2 gives 2, and the -1 sysconf
  // returns on failure gives 2.
  const long half = std::max(processors, 0L) / 2;
  return static_cast<std::size_t>(std::max(2L, std::min(4L, half)));
}

Gate& thumb_gate() {
  // Built on first use and shared by every thumb_task.
  static Gate gate(gate_permits(::sysconf(_SC_NPROCESSORS_ONLN)));
  return gate;
}

std::string thumb_key(std::string_view path, unsigned __int128 mtime_ns, std::uint64_t size) {
  // Hashes the path bytes, the 16-byte little-endian nanosecond time and the 8-byte little-endian
  // size. The key is the first 16 digest bytes in hex, 32 characters. A new time or size gives a
  // new key, so an edited picture does not get its old thumbnail.
  std::vector<std::uint8_t> input(path.begin(), path.end());
  for (int i = 0; i < 16; ++i) input.push_back(static_cast<std::uint8_t>(mtime_ns >> (8 * i)));
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), input.data(), input.size());
  return base::hex_encode(std::span(digest).first(16));
}

base::Result<Thumb> cached_thumbnail(const fs::path& cache_dir, const std::string& path) {
  struct stat st {};
  // stat follows links, so a linked picture is keyed by its target's time and size. A time before
  // 1970 is refused.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) {
    return base::fail(base::Error(std::string(kErrNoMetadata), base::ErrorKind::io));
  }
  const auto mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  const std::string key = thumb_key(path, mtime_ns, static_cast<std::uint64_t>(st.st_size));
  // The JPEG file is looked up before the PNG file; a hit takes its type from the extension found.
  for (auto [ext, type] : {std::pair{"jpg", kJpegType}, std::pair{"png", kPngType}}) {
    const fs::path file = cache_dir / (key + "." + ext);
    if (auto bytes = read_whole(file)) {
      ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);  // now: its last use
      // The flag is true for a cache hit here and false below for a newly made thumbnail.
      return Thumb{Encoded{std::move(*bytes), std::string(type)}, true};
    }
  }
  auto made = make_thumbnail(path);
  if (!made) return base::fail(made.error());
  // A failed store is not reported; the new thumbnail is still returned.
  store(cache_dir, key + (made->type == kPngType ? ".png" : ".jpg"), made->bytes);
  return Thumb{std::move(*made), false};
}

std::pair<std::uint32_t, std::uint32_t> thumb_size(std::uint32_t W, std::uint32_t H) {
  W = std::max(W, 1u);
  H = std::max(H, 1u);
  // The shorter side goes to 256 and is never enlarged. 4000 × 3000 gives f = 256/3000 and 341 ×
  // 256; 100 × 50 stays 100 × 50.
  const double f = std::min(256.0 / std::min(W, H), 1.0);
  std::uint32_t w = round_side(W * f), h = round_side(H * f);
  const std::uint32_t longer = std::max(w, h);
  // Take 1 × 10000: f is 1, so the longer side is still 10000. The cap then gives w = max(1,
  // 768/10000 = 0) = 1 and h = 768.
  if (longer > 768) {
    // × 768 / longer in integers: in floating point 10000 × (768 / 10000) falls just short of
    // 768 and truncates to 767.
    w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{w} * 768 / longer));
    h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{h} * 768 / longer));
  }
  return {w, h};
}

base::Result<Encoded> make_thumbnail(const fs::path& path) {
  auto img = load_image(path, thumb_size);
  if (!img) return base::fail(img.error());
  // The sides come from the picture's own size; a DCT-scaled decode only gives fewer pixels
  // to average. A picture already that size is kept (both sides, not the width alone: a
  // 1 × 10000 picture still needs its 768 bound).
  const auto [w, h] = thumb_size(img->w, img->h);
  if (w == img->w && h == img->h) return encode_image(*img, kThumbQuality);
  return encode_image(reduce(*img, w, h), kThumbQuality);
}

std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t W, std::uint32_t H) {
  // Fits the picture within 1600 × 1600, keeping its aspect: 4000 × 3000 gives r = 0.4 and 1600 ×
  // 1200. Smaller pictures keep their size and skip resampling below.
  if (W <= 1600 && H <= 1600) return {W, H};
  const double r = std::min(1600.0 / W, 1600.0 / H);
  return {round_side(W * r), round_side(H * r)};
}

base::Result<Encoded> preview_image(const fs::path& path) {
  auto img = load_image(path, preview_size);
  if (!img) return base::fail(img.error());
  const auto [w, h] = preview_size(img->w, img->h);
  if (w == img->w && h == img->h) return encode_image(*img, kPreviewQuality);
  return encode_image(reduce(*img, w, h), kPreviewQuality);
}

void prune_thumbs(const fs::path& cache_dir) {
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
    std::uint64_t size;
  };
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return;
  std::vector<Entry> files;
  std::uint64_t total = 0;
  for (const auto& e : it) {
    // symlink_status keeps links and folders out of the list, so they are never removed. Entries
    // whose size or time cannot be read are skipped too.
    const auto status = e.symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const auto size = e.file_size(ec);
    if (ec) continue;
    const auto mtime = e.last_write_time(ec);
    if (ec) continue;
    files.push_back({e.path(), mtime, size});
    total += size;
  }
  // Nothing is removed until the total passes kPruneAbove. Files then go oldest-modified first
  // until the total is at most kPruneTo; a cache hit sets its file's time to now, so the oldest is
  // the least recently used.
  if (total <= kPruneAbove) return;
  std::stable_sort(files.begin(), files.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  for (const auto& f : files) {
    if (total <= kPruneTo) break;
    // A file that cannot be removed does not lower the total, and the loop moves on to the next
    // one.
    if (fs::remove(f.path, ec) && !ec) total -= f.size;
  }
}

}  // namespace pickers

namespace lib {

std::filesystem::path thumbs_dir() {
  // With the data variable set, the cache lives under that folder; otherwise it lives under the
  // user cache folder.
  if (const char* data = std::getenv("VOKRA_DATA")) {
    return std::filesystem::path(data) / "cache" / "thumbs";
  }
  return std::filesystem::path(g_get_user_cache_dir()) / "vokra" / "thumbs";
}

// Runs one prune of the current cache folder.
void thumbs_worker() { pickers::prune_thumbs(thumbs_dir()); }

}  // namespace lib
