// The "thumb" scheme: the page asks for a local picture by its path and gets a small thumbnail
// of it, never the file itself, and only for paths the picker state admits.
//
// Thumbnails are made once per file version (path, modification time and size) and kept in a
// cache folder that the gallery prunes by size, least recently used first. The image work runs
// on the blocking pool behind a gate of 2 to 4 permits, so a gallery of many pictures cannot
// take every processor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/pickers/gate.h"
#include "app/pickers/image.h"
#include "base/result.h"

namespace pickers {

inline constexpr std::string_view kErrNoMetadata = "sin metadatos";
inline constexpr std::uint64_t kPruneAbove = 134217728;  // 128 MiB
inline constexpr std::uint64_t kPruneTo = 100663296;     // 96 MiB
inline constexpr int kThumbQuality = 80;
inline constexpr int kPreviewQuality = 92;

struct ThumbResponse {
  int status = 200;
  // Content-Type, Cache-Control, Access-Control-Allow-Origin, in that order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Answers a request exactly once; a shell's responder carries the answer to its own thread.
using ThumbResponder = std::function<void(ThumbResponse)>;

struct Thumb {
  Encoded image;
  bool hit = false;  // read from the cache rather than made
};

// The local path of a request's address path: its leading "/" removed, then percent-decoded,
// invalid UTF-8 replaced by U+FFFD. Neither canonicalised nor resolved.
std::string request_path(std::string_view address_path);

// Whether the file name's last extension, ASCII-lowered, is jpg, jpeg, png, gif, bmp or webp.
bool is_image_name(std::string_view file_name);

ThumbResponse thumb_response(int status, std::string_view type, std::vector<std::uint8_t> body);

// Checks the path (picked set, then the name) and answers 403 at once, or starts the thumbnail
// task on the runtime and returns. `address_path` is the address's path, still encoded.
void serve_thumb(std::string_view address_path, ThumbResponder respond);

// The work behind one admitted request: a gate permit, then the cached thumbnail on the
// blocking pool; 200 with it, or 415.
boost::asio::awaitable<void> thumb_task(std::string path, ThumbResponder respond);

// The gate shared by every thumbnail task: max(2, min(4, processors / 2)) permits.
Gate& thumb_gate();
std::size_t gate_permits(long processors);

// The cache key of a picture version: 32 lower-case hex digits.
std::string thumb_key(std::string_view path, unsigned __int128 mtime_ns, std::uint64_t size);

// The thumbnail of `path` from `cache_dir`, made and stored when missing. "sin metadatos" when
// the file's metadata cannot be read or dates before 1970; make_thumbnail's errors otherwise.
base::Result<Thumb> cached_thumbnail(const std::filesystem::path& cache_dir, const std::string& path);

// The short side at most 256 and the long side at most 768, never enlarged, JPEG quality 80.
base::Result<Encoded> make_thumbnail(const std::filesystem::path& path);
// The sides a thumbnail of a W×H picture gets.
std::pair<std::uint32_t, std::uint32_t> thumb_size(std::uint32_t w, std::uint32_t h);

// The gallery's preview: fitted inside 1600 × 1600, JPEG quality 92.
base::Result<Encoded> preview_image(const std::filesystem::path& path);
std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t w, std::uint32_t h);

// Brings a cache above 128 MiB back to at most 96 MiB, oldest use first. Only regular files
// directly in the folder count; failures are silent.
void prune_thumbs(const std::filesystem::path& cache_dir);

}  // namespace pickers

namespace lib {

// $VOKRA_DATA/cache/thumbs when VOKRA_DATA is present (any value), else the user's cache
// folder joined with vokra/thumbs.
std::filesystem::path thumbs_dir();

// Thread body: prunes thumbs_dir().
void thumbs_worker();

}  // namespace lib
