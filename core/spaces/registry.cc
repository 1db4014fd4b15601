#include "core/spaces/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/log.h"
#include "core/client/events/ingest.h"
#include "core/store/db.h"

namespace spaces {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kFileName = "spaces.json";
constexpr std::string_view kTmpName = "spaces.json.tmp";
constexpr std::string_view kLeftMarker = "left";
constexpr std::string_view kCoreDir = "core";
constexpr std::string_view kSpacesDir = "spaces";
constexpr std::string_view kStoreFile = "vokra.db";
constexpr std::string_view kBadDir = "carpeta no válida";

std::shared_ptr<spdlog::logger> logger() { return base::log::get("vokra_core::spaces"); }

// The whole file, or nothing when it cannot be read for any reason.
std::optional<std::string> read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool is_real_dir(const stdfs::path& path) {
  std::error_code ec;
  // A symbolic link is never taken for the folder it points to.
  return stdfs::symlink_status(path, ec).type() == stdfs::file_type::directory;
}

bool has_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

// Deletes the space folder `dir` with everything in it, but only when `dir` has the form of a
// space folder and every step to it is a real folder, so neither a damaged spaces.json nor a
// planted link can turn a clean-up into a deletion elsewhere. Failures are ignored.
void remove_space_dir(const stdfs::path& data_dir, std::string_view dir) {
  if (!valid_space_dir(dir)) return;
  const stdfs::path path = data_dir / dir;
  if (dir != kCoreDir && !is_real_dir(data_dir / kSpacesDir)) return;
  if (!is_real_dir(path)) return;
  std::error_code ec;
  stdfs::remove_all(path, ec);  // does not follow links found inside
  if (ec) logger()->warn("no se pudo borrar {}: {}", path.string(), ec.message());
}

void write_left_marker(const stdfs::path& data_dir, std::string_view dir) {
  if (!valid_space_dir(dir) || !is_real_dir(data_dir / dir)) return;
  const stdfs::path marker = data_dir / dir / kLeftMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Whether an unlisted space folder should be kept: its store holds a `space` row, or it could
// not be asked (a lock, an I/O error, no free descriptors), since deleting then could destroy
// the keys and history of a space that is set up.
bool keep_unlisted(const stdfs::path& folder) {
  const stdfs::path db_path = folder / kStoreFile;
  std::error_code ec;
  const auto st = stdfs::symlink_status(db_path, ec);
  if (st.type() == stdfs::file_type::not_found) return false;
  auto warn = [&](const base::Error& e) {
    logger()->warn("se conserva la carpeta {}: {}", folder.string(), e.display());
    return true;
  };
  if (ec) return warn(base::Error::io("leer " + db_path.string(), ec.value()));
  auto db = store::Db::open(db_path, store::kOpenReadOnly);
  if (!db) return warn(db.error());
  auto stmt = db->prepare("SELECT COUNT(*) FROM meta WHERE k='space'");
  if (!stmt) return warn(stmt.error());
  auto row = stmt->step();
  if (!row) return warn(row.error());
  if (!*row) return false;
  auto n = stmt->int64(0);
  if (!n) return warn(n.error());
  return *n > 0;
}

// Folders of left spaces and of joins or creations that never finished.
void clean_spaces_folder(const stdfs::path& data_dir, const std::vector<std::string>& keep) {
  const stdfs::path spaces_dir = data_dir / kSpacesDir;
  if (!is_real_dir(spaces_dir)) return;
  std::error_code ec;
  stdfs::directory_iterator it(spaces_dir, ec);
  if (ec) return;
  std::vector<stdfs::path> items;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    items.push_back(it->path());
  }
  for (const stdfs::path& item : items) {
    const std::string dir = std::string(kSpacesDir) + "/" + item.filename().string();
    if (std::find(keep.begin(), keep.end(), dir) != keep.end()) continue;
    if (!is_real_dir(item) || !valid_space_dir(dir)) continue;
    if (has_file(item / kLeftMarker) || !keep_unlisted(item)) remove_space_dir(data_dir, dir);
  }
}

// A space store opened with the events a killed process left waiting retried, so that its
// messages show before any session runs.
base::Result<ClientHandle> open_space(client::OpenParams params) {
  auto c = client::open(std::move(params));
  if (!c) return c;
  if (auto e = client::retry_waiting(**c); !e)
    logger()->warn("eventos en espera sin reintentar: {}", e.error().display());
  return c;
}

}  // namespace

client::OpenParams SpaceRegistry::params_for(std::string_view dir) const {
  return client::OpenParams{data_dir_ / dir, device_name_, os_name_, app_label_};
}

base::Result<std::shared_ptr<SpaceRegistry>> load(const stdfs::path& data_dir,
                                                  std::string device_name, std::string os_name,
                                                  std::string app_label, LoadOptions options) {
  if (auto e = base::fs::create_private_dirs(data_dir); !e) return base::fail(std::move(e).error());
  auto reg = std::make_shared<SpaceRegistry>(data_dir, std::move(device_name), std::move(os_name),
                                             std::move(app_label));
  const stdfs::path file = data_dir / kFileName;

  std::vector<SpaceEntry> listed;
  if (auto bytes = read_file(file)) {
    auto parsed = SpacesFile::from_slice(base::as_bytes(*bytes));
    if (!parsed) return base::fail(base::Error::wrap(std::string(kFileName), parsed.error()));
    listed = std::move(parsed->spaces);
  }

  std::error_code ec;
  const bool file_existed = stdfs::exists(stdfs::status(file, ec)) && !ec;
  if (!file_existed) {
    // The legacy single-space store, taken over once.
    if (has_file(data_dir / kCoreDir / kStoreFile)) {
      auto c = open_space(reg->params_for(kCoreDir));
      if (!c) return base::fail(std::move(c).error());
      if (auto info = client::space_info(**c)) {
        reg->entries_.push_back({info->id, std::string(kCoreDir), base::now_ms(), *c});
      } else {
        reg->pending_ = SpaceRegistry::Pending{std::string(kCoreDir), *c};
      }
    }
  } else {
    for (SpaceEntry& e : listed) {
      // A listed folder holding "left" is still opened: the next leave or start deals with it.
      base::Result<ClientHandle> c = base::fail(base::Error(std::string(kBadDir)));
      if (valid_space_dir(e.dir)) c = open_space(reg->params_for(e.dir));
      if (!c) return base::fail(base::Error::wrap("empresa " + e.id, std::move(c).error()));
      reg->entries_.push_back({std::move(e.id), std::move(e.dir), e.added, std::move(*c)});
    }
  }

  if (!file_existed) {
    if (auto e = save(*reg); !e) return base::fail(std::move(e).error());
  }

  if (!options.clean) return reg;
  std::vector<std::string> keep;
  {
    std::lock_guard lock(reg->entry_mutex_);
    for (const auto& e : reg->entries_) keep.push_back(e.dir);
  }
  {
    std::lock_guard lock(reg->pending_mutex_);
    if (reg->pending_) keep.push_back(reg->pending_->dir);
  }
  const bool core_in_use = std::find(keep.begin(), keep.end(), kCoreDir) != keep.end();
  if (!core_in_use && has_file(data_dir / kCoreDir / kLeftMarker)) {
    remove_space_dir(data_dir, kCoreDir);
  }
  clean_spaces_folder(data_dir, keep);
  return reg;
}

base::Result<void> save(const SpaceRegistry& reg) {
  SpacesFile file;
  file.v = 1;
  file.spaces = entries(reg);
  return base::fs::write_file_atomic(reg.data_dir_ / kFileName, reg.data_dir_ / kTmpName,
                                     file.serialize_indented(), 0600);
}

std::vector<SpaceEntry> entries(const SpaceRegistry& reg) {
  std::lock_guard lock(reg.entry_mutex_);
  std::vector<SpaceEntry> out;
  out.reserve(reg.entries_.size());
  for (const auto& e : reg.entries_) out.push_back({e.id, e.dir, e.added});
  return out;
}

ClientHandle get(const SpaceRegistry& reg, std::string_view id) {
  std::lock_guard lock(reg.entry_mutex_);
  for (const auto& e : reg.entries_) {
    if (e.id == id) return e.client;
  }
  return nullptr;
}

std::size_t count(const SpaceRegistry& reg) {
  std::lock_guard lock(reg.entry_mutex_);
  return reg.entries_.size();
}

std::vector<std::pair<std::string, ClientHandle>> clients(const SpaceRegistry& reg) {
  std::lock_guard lock(reg.entry_mutex_);
  std::vector<std::pair<std::string, ClientHandle>> out;
  for (const auto& e : reg.entries_) out.emplace_back(e.id, e.client);
  return out;
}

std::vector<std::string> infos(const SpaceRegistry& reg) {
  // Held across the store reads: the entry lock comes before any client's store lock.
  std::lock_guard lock(reg.entry_mutex_);
  std::vector<std::string> out;
  for (const auto& e : reg.entries_) {
    if (auto info = client::space_info(*e.client)) out.push_back(std::move(info->anchor_key));
  }
  return out;
}

ClientHandle pending(const SpaceRegistry& reg) {
  std::lock_guard lock(reg.pending_mutex_);
  return reg.pending_ ? reg.pending_->client : nullptr;
}

std::optional<std::string> pending_dir(const SpaceRegistry& reg) {
  std::lock_guard lock(reg.pending_mutex_);
  if (!reg.pending_) return std::nullopt;
  return reg.pending_->dir;
}

base::Result<ClientHandle> pending_or_create(SpaceRegistry& reg) {
  // Held across the open, so that concurrent callers wait and share one pending space.
  std::lock_guard lock(reg.pending_mutex_);
  if (reg.pending_) return reg.pending_->client;
  std::string dir = std::string(kSpacesDir) + "/" + base::new_id();
  auto c = client::open(reg.params_for(dir));
  if (!c) return base::fail(std::move(c).error());
  reg.pending_ = SpaceRegistry::Pending{std::move(dir), *c};
  return std::move(*c);
}

base::Result<void> adopt_pending(SpaceRegistry& reg, std::string_view id) {
  {
    std::lock_guard entry_lock(reg.entry_mutex_);
    for (const auto& e : reg.entries_) {
      if (e.id == id) return base::fail(base::Error(std::string(kAlreadyMember)));
    }
    std::optional<SpaceRegistry::Pending> taken;
    {
      std::lock_guard pending_lock(reg.pending_mutex_);
      taken.swap(reg.pending_);
    }
    if (!taken) return base::fail(base::Error(std::string(kNoPending)));
    reg.entries_.push_back(
        {std::string(id), std::move(taken->dir), base::now_ms(), std::move(taken->client)});
  }
  return save(reg);
}

boost::asio::awaitable<JoinLock> JoinLock::acquire(SpaceRegistry& reg) {
  co_await reg.join_permit_.wait();
  co_return JoinLock(&reg.join_permit_);
}

base::Result<void> leave(SpaceRegistry& reg, std::string_view id) {
  SpaceRegistry::Entry entry;
  {
    std::lock_guard lock(reg.entry_mutex_);
    auto it = std::find_if(reg.entries_.begin(), reg.entries_.end(),
                           [&](const auto& e) { return e.id == id; });
    if (it == reg.entries_.end()) return base::fail(base::Error(std::string(kNoSpace)));
    entry = std::move(*it);
    reg.entries_.erase(it);
  }
  if (auto e = save(reg); !e) return e;
  client::mark_left(*entry.client);
  write_left_marker(reg.data_dir_, entry.dir);

  // On Linux the folder could be deleted under live SQLite connections; it goes only once the
  // registry's handle was the last, otherwise "left" makes the next load delete it.
  std::weak_ptr<client::Client> watch = entry.client;
  entry.client.reset();
  if (watch.expired()) {
    remove_space_dir(reg.data_dir_, entry.dir);
  } else {
    logger()->info("la carpeta {} sigue en uso; se borrará al arrancar", entry.dir);
  }
  return {};
}

}  // namespace spaces
