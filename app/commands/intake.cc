/*
 * Takes in the files a message carries: pieces of uploads staged under the data folder, local
 * paths read whole, and inline Base64 files. stage_chunk appends pieces to
 * <data>/staging/<id>/<name>, and its folder is the upload's only state. take_files later reads
 * each path and notes which ones lexically name a staged upload, so that release_staged can remove
 * those folders after a send. inspect_paths and last_component describe paths for the page without
 * reading them. All I/O is blocking POSIX or std::filesystem calls.
 */
#include "app/commands/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/commands/error_code.h"
#include "app/lib/app_state.h"
#include "app/lib/modes.h"
#include "base/encoding.h"
#include "base/json/writer.h"
#include "core/client/names.h"

namespace commands {
namespace fs = std::filesystem;

namespace {

// errno is read when this is called, so it must come right after the failing call, before anything
// else can overwrite it.
std::string errno_text() { return lib::system_error_text(errno); }

// Closes on every way out.
class Fd {
 public:
  // Owns one descriptor; a negative value means none and is never closed. Copying is deleted so
  // that each descriptor is closed once.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  // A short write advances the span and loops. EINTR retries, and any other error returns false
  // with errno still set for errno_text.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// "/"-separated components without empty ones; `dots` says whether "." or ".." appeared.
std::vector<std::string_view> split(std::string_view path, bool& dots) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // `<=` lets the text after the last "/" be read as a component. Example: "a//b/" yields "a", "",
  // "b", "", so out is {"a","b"}.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view c = path.substr(start, end - start);
    if (c == "." || c == "..") dots = true;
    if (!c.empty()) out.push_back(c);
    start = end + 1;
  }
  return out;
}

// The whole file at `path`, links followed, at most 512 MiB.
std::expected<base::Bytes, std::string> read_file(const std::string& path) {
  // stat follows links, and the size is checked before opening, so a file already over the bound
  // is refused without being read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return std::unexpected(std::string(client::kErrFileTooBig));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errno_text());
  base::Bytes out;
  // The reserve uses the size from stat, but reading goes on until EOF whatever that size was.
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (n == 0) break;
    // A file that grew past the bound while it was read.
    if (out.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      return std::unexpected(std::string(client::kErrFileTooBig));
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace

bool valid_upload_id(std::string_view id) {
  // ASCII ranges are compared directly, so the result never depends on locale.
  if (id.empty() || id.size() > kMaxUploadId) return false;
  for (const char ch : id) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> stage_chunk(const fs::path& data_dir, std::string_view id,
                                                    std::string_view name, std::uint64_t offset,
                                                    std::string_view data) {
  if (!valid_upload_id(id)) return std::unexpected(std::string(kErrUploadId));
  const fs::path folder = data_dir / kStagingDir / id;
  std::error_code ec;
  // create_directories also succeeds when the folder already exists, so later pieces reuse it.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(lib::system_error_text(ec.value()));
  // safe_file_name makes the page's name one component; the test turns "..\report?.pdf" into
  // "_report_.pdf".
  const fs::path file = folder / client::safe_file_name(name);
  // Decoding comes before the open, so bad Base64 creates no file, although the upload folder
  // already exists.
  auto bytes = base::base64_decode(data, base::Base64::standard);
  if (!bytes) return std::unexpected(lib::error_text(bytes.error()));

  // No O_TRUNC: an appended piece must keep what earlier pieces wrote; only offset 0 truncates,
  // further down.
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return std::unexpected(errno_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text());
  // A piece goes where the file ends: a repeated or skipped piece would corrupt it silently.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Example: with 5 bytes on disk, offset 0 or 5 is accepted, while 3 or 12 is refused before
  // anything is written.
  if (offset != 0 && offset != size) return std::unexpected(std::string(kErrOffset));
  const std::uint64_t start = offset == 0 ? 0 : size;
  // Example: a file at kMaxFileSize - 1 takes one more byte to reach exactly the bound; a further
  // byte is refused, and the whole upload folder is removed, not just this file.
  if (start + bytes->size() > kMaxFileSize) {
    fs::remove_all(folder, ec);
    return std::unexpected(std::string(client::kErrFileTooBig));
  }
  // Truncation happens only after the bound check, so a refused restart never empties the file
  // first.
  if (offset == 0 && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(errno_text());
  if (::lseek(fd.get(), 0, SEEK_END) < 0) return std::unexpected(errno_text());
  if (!write_all(fd.get(), *bytes)) return std::unexpected(errno_text());
  return lib::display_path(file);
}

std::optional<std::string> last_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // Same scan as split, keeping the last component that is neither empty nor ".". Because ".." is
  // kept, "/a/.." yields nothing rather than "a".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view c = path.substr(start, end - start);
    if (!c.empty() && c != ".") last = c;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return lib::display_path(fs::path(std::string(last)));
}

std::vector<views::PathEntry> inspect_paths(const std::vector<std::string>& paths) {
  std::vector<views::PathEntry> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    views::PathEntry e;
    e.path = p;
    // The name is empty when the path has no last component, as for "/".
    e.name = last_component(p).value_or("");
    struct stat st {};
    // A failed stat leaves the entry's defaults in place, so it is no directory and its size is 0.
    if (::stat(p.c_str(), &st) == 0) {
      e.is_dir = S_ISDIR(st.st_mode);
      e.size = static_cast<std::uint64_t>(st.st_size);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<fs::path> staged_folder(const fs::path& data_dir, std::string_view path) {
  bool dots = false;
  const auto parts = split(path, dots);
  // Any "." or ".." in the given path refuses it, so "staging/../x" can never be taken for an
  // upload.
  if (dots) return std::nullopt;
  // The data folder is ours: its "." components are dropped, not held against the path.
  bool ignored = false;
  std::vector<std::string_view> base;
  // The data folder's own components come from std::filesystem, and its "." parts are dropped
  // rather than counted against it.
  for (auto c : split(data_dir.native(), ignored)) {
    if (c != ".") base.push_back(c);
  }
  base.push_back(kStagingDir);
  const bool absolute = path.starts_with('/');
  // Both must be absolute or both relative; otherwise equal component lists could still name
  // different places.
  if (absolute != data_dir.native().starts_with('/')) return std::nullopt;
  // Example: data "/d/data" gives base {d, data, staging}, so the path must have exactly 5
  // components, with the first 3 equal to base.
  if (parts.size() != base.size() + 2 || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
  const std::string_view id = parts[base.size()];
  if (!valid_upload_id(id)) return std::nullopt;
  // Rebuilt from data_dir, not from the path text, so "/d//data/staging/u1/f.txt" gives
  // "/d/data/staging/u1".
  return data_dir / kStagingDir / id;
}

std::expected<Intake, std::string> take_files(const fs::path& data_dir, const std::vector<std::string>& paths,
                                              const std::vector<InlineFile>& inline_files) {
  Intake out;
  for (const auto& p : paths) {
    // The folder is noted before the file is read; if any read fails, the error replaces the whole
    // Intake, along with the staged list.
    if (auto folder = staged_folder(data_dir, p)) out.staged.push_back(std::move(*folder));
    auto bytes = read_file(p);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    // A path without a last component is sent under kUnnamedFile.
    out.files.push_back({last_component(p).value_or(std::string(kUnnamedFile)), std::move(*bytes)});
  }
  for (const auto& f : inline_files) {
    auto bytes = base::base64_decode(f.data, base::Base64::standard);
    if (!bytes) return std::unexpected(lib::error_text(bytes.error()));
    // Inline files keep the name the page gave, unchanged.
    out.files.push_back({f.name, std::move(*bytes)});
  }
  return out;
}

void release_staged(const std::vector<fs::path>& staged) {
  for (const auto& folder : staged) {
    std::error_code ec;
    // symlink_status does not follow links, so a link at an upload's place is left alone; errors
    // stay in `ec` and are ignored.
    if (fs::is_directory(fs::symlink_status(folder, ec))) fs::remove_all(folder, ec);
  }
}

Outcome body_stage_chunk(CallContext& ctx, const Args& args) {
  auto id = args.required<std::string>("id");
  auto name = args.required<std::string>("name");
  auto offset = args.required<std::uint64_t>("offset");
  auto data = args.required<std::string>("data");
  // All four arguments are read before any is checked; errors are reported in the order id, name,
  // offset, data.
  if (!id) return std::unexpected(std::move(id).error());
  if (!name) return std::unexpected(std::move(name).error());
  if (!offset) return std::unexpected(std::move(offset).error());
  if (!data) return std::unexpected(std::move(data).error());
  auto path = stage_chunk(ctx.state->data_dir, *id, *name, *offset, *data);
  if (!path) return std::unexpected(std::move(path).error());
  std::string out;
  // The staged path is answered as one JSON string.
  json::append_string(out, *path);
  return out;
}

Outcome body_inspect_paths(CallContext&, const Args& args) {
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!paths) return std::unexpected(std::move(paths).error());
  std::string out;
  // Each path becomes one list entry through write_path_entry.
  views::write_list(out, inspect_paths(*paths), views::write_path_entry);
  return out;
}

}  // namespace commands
