/*
 * Serves a message's attachments to the desktop commands. Each command body decodes `space` and
 * `file`, finds the space's client, and gets the attachment's plain local copy, either without a
 * deadline (fetch_file) or raced against a timer (local_file). The image command then reads the
 * copy into a data URL, the open command copies it into a fresh 0700 subfolder before handing it
 * to the desktop, and the save command copies it to a picked or test folder through
 * copy_replacing. File work runs on blocking threads, and every failure is answered as a code or
 * as the system's text.
 */
#include "app/commands/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/error_code.h"
#include "app/commands/folders.h"
#include "app/lib/app_state.h"
#include "app/lib/modes.h"
#include "app/lib/platform.h"
#include "app/pickers/dialog_text.h"
#include "app/pickers/folders.h"
#include "app/pickers/pick.h"
#include "app/shell/command_call.h"
#include "app/shell/opener.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/sync/blocking.h"
#include "base/sync/notify.h"
#include "core/client/actions/fetch_attachment.h"
#include "core/client/names.h"
#include "core/spaces/registry.h"

namespace commands {
namespace fs = std::filesystem;

namespace {

auto files_log() { return base::log::get("vokra_app_lib::commands"); }

// Reads errno at call time, so it must come straight after the failing call, before anything else
// can change errno.
base::Error os_error() { return base::Error(lib::system_error_text(errno)); }

// Owns one descriptor; -1 means none, so a failed open stored here is never closed.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  // Closes now; false (errno set) when the close reports a failed write.
  bool reset() {
    // Setting -1 first makes a second reset a no-op that reports success.
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Every byte of `in` appended to `out`, then flushed to the disk.
base::Result<void> copy_fd(int in, int out) {
  std::uint8_t buf[65536];
  for (;;) {
    // A read cut short by a signal (EINTR) is retried, not failed.
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(os_error());
    if (n == 0) break;
    // A write may take fewer bytes than asked; the loop resumes from `done` until all `n` bytes
    // are written.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::fail(os_error());
      done += w;
    }
  }
  // The data reaches the disk before the caller closes or renames the file.
  if (::fsync(out) != 0) return base::fail(os_error());
  return {};
}

// `src` into the new file `dst`, 0600 whatever the source's bits.
base::Result<void> copy_private(const fs::path& src, const fs::path& dst) {
  OwnedFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::fail(os_error());
  // O_EXCL and O_NOFOLLOW refuse an existing file or symlink at `dst`, so the copy only ever lands
  // in a file it created.
  OwnedFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return base::fail(os_error());
  // The open mode is filtered by the umask; fchmod sets 0600 exactly.
  if (::fchmod(out.get(), 0600) != 0) return base::fail(os_error());
  if (auto copied = copy_fd(in.get(), out.get()); !copied) return copied;
  // Closing now rather than in the destructor lets a write error reported only at close fail the
  // copy.
  if (!out.reset()) return base::fail(os_error());
  return {};
}

base::Result<base::Bytes> read_all(const fs::path& path) {
  OwnedFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::fail(os_error());
  base::Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(os_error());
    // End of file: the whole content is returned in memory.
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// The text as a quoted, escaped JSON string, the form the answers carry.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// The `space` and `file` arguments the table decoded.
struct FileArgs {
  std::string space;
  model::FileRef file;
};
FileArgs file_args(const Args& args) {
  return {*args.required<std::string>("space"), *args.required<model::FileRef>("file")};
}

// A copy under a new private subfolder of the open folder, opened by the desktop.
boost::asio::awaitable<std::expected<void, std::string>> open_copy(const fs::path& src, std::string name) {
  // The lambda captures by reference, which holds because the caller stays suspended until it
  // returns.
  co_return co_await base::sync::run_blocking([&]() -> std::expected<void, std::string> {
    auto dir = lib::open_temp_dir();
    if (!dir) return std::unexpected(lib::error_text(dir.error()));
    // A fresh id per open keeps two attachments with the same name apart.
    const fs::path sub = *dir / base::new_id();
    // chmod after mkdir because the umask may have cleared bits of 0700.
    if (::mkdir(sub.c_str(), 0700) != 0 || ::chmod(sub.c_str(), 0700) != 0) {
      return std::unexpected(lib::system_error_text(errno));
    }
    const fs::path copy = sub / name;
    if (auto done = copy_private(src, copy); !done) return std::unexpected(lib::error_text(done.error()));
    if (auto opened = shell::open_path(copy); !opened) return std::unexpected(lib::error_text(opened.error()));
    return {};
  });
}

// A fetch that answers through `race`, so that a deadline can be raced against it.
struct FetchRace {
  base::sync::Notify done;
  std::mutex mu;
  std::optional<base::Result<fs::path>> result;
  boost::asio::cancellation_signal cancel;  // emitted on the fetch's strand only
};

boost::asio::awaitable<void> run_fetch(std::shared_ptr<FetchRace> race, std::shared_ptr<client::Client> c,
                                       model::FileRef file) {
  // Left as "timeout" when the fetch throws, so a result is still stored and notified.
  base::Result<fs::path> got = base::fail(base::Error(std::string(kErrTimeout)));
  try {
    got = co_await client::fetch_attachment(std::move(c), std::move(file));
  } catch (const std::exception&) {
    // Cancelled past the deadline: nobody waits for this answer any more.
  }
  {
    // The result is stored before notify, so a waiter that wakes always finds it.
    std::lock_guard lock(race->mu);
    race->result = std::move(got);
  }
  race->done.notify();
}

}  // namespace

// Waits as long as the fetch takes; the path is answered in display form.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_file(lib::AppState& state,
                                                                             std::string_view space,
                                                                             model::FileRef file) {
  spaces::ClientHandle c = spaces::get(*state.spaces, space);
  if (!c) co_return std::unexpected(std::string(kNoSpace));
  auto path = co_await client::fetch_attachment(std::move(c), std::move(file));
  if (!path) co_return std::unexpected(lib::error_code(path.error()));
  co_return lib::display_path(*path);
}

boost::asio::awaitable<std::expected<fs::path, std::string>> local_file(std::shared_ptr<client::Client> c,
                                                                        model::FileRef file,
                                                                        std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto race = std::make_shared<FetchRace>();
  // A strand of its own gives the fetch one place where its cancellation signal is emitted.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  boost::asio::co_spawn(strand, run_fetch(race, std::move(c), std::move(file)),
                        boost::asio::bind_cancellation_slot(race->cancel.slot(), boost::asio::detached));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  (void)co_await (race->done.wait_or_cancelled() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  std::unique_lock lock(race->mu);
  if (!race->result) {
    lock.unlock();
    // Stopped half-way, the fetch leaves only its ".part" file.
    boost::asio::post(strand, [race] { race->cancel.emit(boost::asio::cancellation_type::terminal); });
    co_return std::unexpected(std::string(kErrTimeout));
  }
  auto& path = *race->result;
  if (!path) co_return std::unexpected(lib::error_code(path.error()));
  co_return std::move(*path);
}

bool fits_image_data(const model::FileRef& file) {
  // "Image/png" and "image" fail, and a size of exactly 41943040 still fits.
  return file.mime.size() >= 6 && file.mime.starts_with("image/") && file.size <= kMaxImageData;
}

base::Result<void> copy_replacing(const fs::path& src, const fs::path& target) {
  OwnedFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::fail(os_error());
  // The temporary lives in the target's own folder, so the rename stays on one filesystem: for
  // /d/t.png it is /d/.t.png.<id>.tmp.
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + base::new_id() + ".tmp");
  OwnedFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  // The temporary could not be created.
  if (out.get() < 0) {
    // A folder that takes no new file may still let the file itself be rewritten.
    OwnedFd direct(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (direct.get() < 0) return base::fail(os_error());
    if (auto copied = copy_fd(in.get(), direct.get()); !copied) return copied;
    // On this path a failed copy has already truncated the target.
    if (!direct.reset()) return base::fail(os_error());
    return {};
  }
  auto copied = copy_fd(in.get(), out.get());
  // Each step runs only if the ones before it succeeded, so the first failure is the one reported.
  if (copied && !out.reset()) copied = base::fail(os_error());
  if (copied && ::rename(tmp.c_str(), target.c_str()) != 0) copied = base::fail(os_error());
  // Closing before unlinking; a source that opens but cannot be read, such as a folder, leaves no
  // temporary and an untouched target.
  if (!copied) {
    out.reset();
    ::unlink(tmp.c_str());
  }
  return copied;
}

boost::asio::awaitable<Outcome> body_drag_path(CallContext& ctx, const Args& args) {
  FileArgs a = file_args(args);
  auto path = co_await fetch_file(*ctx.state, a.space, std::move(a.file));
  if (!path) co_return std::unexpected(std::move(path).error());
  // The answer is the path as a JSON string.
  co_return json_string(*path);
}

boost::asio::awaitable<Outcome> body_image_data(CallContext& ctx, const Args& args) {
  FileArgs a = file_args(args);
  if (!fits_image_data(a.file)) co_return std::unexpected(std::string(kErrNotImage));
  spaces::ClientHandle c = spaces::get(*ctx.state->spaces, a.space);
  if (!c) co_return std::unexpected(std::string(kNoSpace));
  // Copied before `a.file` is moved into the fetch, which would leave the mime unreadable
  // afterwards.
  const std::string mime = a.file.mime;
  auto path = co_await local_file(std::move(c), std::move(a.file));
  if (!path) co_return std::unexpected(std::move(path).error());
  // Named: g++ 12 destroys the captures of a lambda temporary in a co_await expression twice.
  auto read = [p = *path] { return read_all(p); };
  auto bytes = co_await base::sync::run_blocking(std::move(read));
  if (!bytes) co_return std::unexpected(lib::error_text(bytes.error()));
  // For a PNG this answers "data:image/png;base64,..." as a JSON string.
  co_return json_string("data:" + mime + ";base64," + base::base64_encode(*bytes, base::Base64::standard));
}

boost::asio::awaitable<Outcome> body_open_file(CallContext& ctx, const Args& args) {
  FileArgs a = file_args(args);
  // Built before the file is moved, so both the success and the failure log lines can use it.
  const std::string what = "abrir adjunto (" + a.file.mime + ", " + std::to_string(a.file.size) + " B): ";
  const std::string name = client::safe_file_name(a.file.name);
  std::expected<void, std::string> done;
  // Every failure path ends in `done`, so it is logged once and answered with the same text.
  if (spaces::ClientHandle c = spaces::get(*ctx.state->spaces, a.space)) {
    auto path = co_await local_file(std::move(c), std::move(a.file));
    if (path) done = co_await open_copy(*path, name);
    else done = std::unexpected(std::move(path).error());
  } else {
    done = std::unexpected(std::string(kNoSpace));
  }
  if (!done) {
    files_log()->warn("{}{}", what, done.error());
    co_return std::unexpected(std::move(done).error());
  }
  files_log()->info("{}abierto", what);
  // Success carries no value: JSON null.
  co_return std::string("null");
}

boost::asio::awaitable<Outcome> body_save_file(CallContext& ctx, const Args& args) {
  FileArgs a = file_args(args);
  spaces::ClientHandle c = spaces::get(*ctx.state->spaces, a.space);
  if (!c) co_return std::unexpected(std::string(kNoSpace));
  const std::string name = client::safe_file_name(a.file.name);
  auto src = co_await local_file(std::move(c), std::move(a.file));
  if (!src) co_return std::unexpected(std::move(src).error());

  fs::path target;
  const char* save_dir = std::getenv("VOKRA_SAVE_DIR");
  // Both variables must be set; VOKRA_SAVE_DIR alone still opens the dialog.
  if (save_dir != nullptr && std::getenv("VOKRA_DATA") != nullptr) {
    // A test instance saves without asking.
    target = unique_path(save_dir, name);
  } else {
    const fs::path dl = downloads_dir();
    std::error_code ec;
    // A failure to create the folder is ignored; the dialog still opens.
    fs::create_directories(dl, ec);
    pickers::PickOptions o{.title = pickers::translate(*ctx.state, "file_save", kSaveTitle),
                           .start_folder = dl,
                           .save = true,
                           .name = name};
    const auto chosen = co_await pickers::pick(ctx.call.app, std::move(o));
    // A cancelled dialog answers the empty string as a success, not an error.
    if (chosen.empty()) co_return json_string("");
    target = chosen.front();
  }
  // Captures by reference, which holds because this coroutine awaits the copy before going on.
  auto copied = co_await base::sync::run_blocking([&] { return copy_replacing(*src, target); });
  if (!copied) co_return std::unexpected(lib::error_text(copied.error()));
  co_return json_string(lib::display_path(target));
}

}  // namespace commands
