/*
 * Runs the gallery and picker commands: each reads its arguments, checks them against the picker
 * state, and sends slow disk or image work through run_blocking so the coroutine only waits.
 * Answers are JSON text, except a loaded picture, which goes out as bytes through the reply. The
 * pick commands show a native dialog and widen the state for what was chosen: a folder becomes a
 * root, a picture one allowed path, and attachments only move the remembered start folder.
 */
#include "app/pickers/commands.h"

#include <chrono>
#include <thread>

#include "app/lib/app_state.h"
#include "app/lib/modes.h"
#include "app/pickers/dialog_text.h"
#include "app/pickers/folders.h"
#include "app/pickers/gallery.h"
#include "app/pickers/pick.h"
#include "app/pickers/state.h"
#include "app/pickers/thumbs.h"
#include "app/shell/command_call.h"
#include "base/json/writer.h"
#include "base/sync/blocking.h"

namespace commands {
namespace {

namespace fs = std::filesystem;

// U+2026 as UTF-8, three bytes, so the title trimming below works on byte lengths.
constexpr std::string_view kEllipsis = "\u2026";

// Only the first path is answered, as a JSON string; an empty list, as from a cancelled dialog,
// gives the JSON literal null.
std::string quoted_or_null(const std::vector<std::string>& paths) {
  if (paths.empty()) return "null";
  std::string out;
  json::append_string(out, paths.front());
  return out;
}

// The Pictures folder when it is an existing folder, else the profile, else ".".
fs::path pictures_start() { return pickers::default_folder(pickers::pictures_dir()); }

}  // namespace

Outcome body_gallery_page(CallContext&, const Args& args) {
  auto folder = args.optional<std::string>("folder");
  auto offset = args.required<std::uint64_t>("offset");
  auto limit = args.required<std::uint32_t>("limit");
  if (!folder || !offset || !limit) {
    // The first failing argument, in the order folder, offset, limit, decides the error.
    return std::unexpected(!folder ? folder.error() : !offset ? offset.error() : limit.error());
  }
  std::string out;
  views::write_list(out, pickers::list_allowed(*folder, *offset, *limit), views::write_gallery_file);
  return out;
}

boost::asio::awaitable<Outcome> body_gallery_open(CallContext&, const Args& args) {
  auto given = args.optional<std::string>("root");
  if (!given) co_return std::unexpected(std::move(given).error());
  std::string root;
  // The outer check passed, so *given is the optional itself; when it holds no root, Pictures is
  // used.
  if (*given) {
    if (!pickers::has_root(**given)) co_return std::unexpected(std::string(pickers::kErrNotAllowed));
    root = **given;
  } else {
    // Opening the Pictures folder makes it a root, so that its pictures can be loaded.
    root = lib::display_path(pickers::pictures_dir());
  }
  pickers::add_root(root);
  const auto start = std::chrono::steady_clock::now();
  // Named: g++ 12 destroys the captures of a lambda temporary in a co_await expression twice.
  auto work = [root] { return pickers::scan_gallery(root); };
  pickers::GalleryScan scan = co_await base::sync::run_blocking(std::move(work));
  views::GalleryRoot summary = pickers::gallery_root(root, scan, 0);
  summary.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  pickers::trace_event("galería: " + std::to_string(summary.total) + " imágenes en " + std::to_string(summary.ms) +
                       " ms (carpetas " + std::to_string(summary.folders.size()) + ")");
  // Moved only after gallery_root has counted and grouped scan.files; moved earlier, the summary
  // would be empty.
  pickers::set_files(std::move(scan.files));
  // Each open starts one more detached thumbnail thread, only after the files are stored.
  std::thread(lib::thumbs_worker).detach();
  std::string out;
  views::write_gallery_root(out, summary);
  co_return out;
}

boost::asio::awaitable<Outcome> body_gallery_load(CallContext& ctx, const Args& args) {
  auto path = args.required<std::string>("path");
  if (!path) co_return std::unexpected(std::move(path).error());
  if (!pickers::is_allowed(*path)) co_return std::unexpected(std::string(pickers::kErrNotAllowed));
  // The path is copied into the closure, which runs on another thread while this coroutine is
  // suspended.
  auto work = [p = *path] { return pickers::preview_image(p); };
  auto picture = co_await base::sync::run_blocking(std::move(work));
  if (!picture) co_return std::unexpected(std::string(pickers::kErrBadImage));
  // The picture goes out with its type through the reply itself, so the returned text is empty.
  ctx.call.reply.ok_bytes(picture->type, std::string(picture->bytes.begin(), picture->bytes.end()));
  co_return std::string();
}

boost::asio::awaitable<Outcome> body_gallery_pick_folder(CallContext& ctx, const Args&) {
  std::string title = pickers::translate(*ctx.state, "picker_other_folder", "Another folder\u2026");
  while (title.ends_with(kEllipsis)) title.resize(title.size() - kEllipsis.size());
  pickers::PickOptions o{.title = std::move(title), .start_folder = pictures_start(), .folder = true};
  const auto paths = co_await pickers::pick(ctx.call.app, std::move(o));
  // Only the first picked folder becomes a root.
  if (!paths.empty()) pickers::add_root(paths.front());
  co_return quoted_or_null(paths);
}

boost::asio::awaitable<Outcome> body_gallery_pick_file(CallContext& ctx, const Args&) {
  pickers::PickOptions o{
      .title = pickers::translate(*ctx.state, "picker_title_avatar", "Choose your photo"),
      .start_folder = pictures_start(),
      .filter = std::pair{pickers::translate(*ctx.state, "picker_filter_images", "Images"),
                          std::vector<std::string>{"png", "jpg", "jpeg", "webp", "gif", "bmp"}},
  };
  const auto paths = co_await pickers::pick(ctx.call.app, std::move(o));
  // Only this file is allowed, not its folder.
  if (!paths.empty()) pickers::allow_path(paths.front());
  co_return quoted_or_null(paths);
}

boost::asio::awaitable<Outcome> body_pick_attach(CallContext& ctx, const Args&) {
  // The value is copied out under the settings lock, so the lock is not held while the dialog is
  // open.
  const std::string last = ctx.state->settings.with([](const AppSettings& s) { return s.last_attach_dir; });
  std::error_code ec;
  // A remembered folder that is gone or unreadable makes is_directory false (the error lands in
  // ec) and falls back to Documents through default_folder.
  fs::path start = !last.empty() && fs::is_directory(last, ec) ? fs::path(last)
                                                              : pickers::default_folder(pickers::documents_dir());
  pickers::PickOptions o{.title = pickers::translate(*ctx.state, "attach", "Attach file or image"),
                         .start_folder = std::move(start),
                         .multiple = true};
  const auto paths = co_await pickers::pick(ctx.call.app, std::move(o));
  if (!paths.empty()) {
    // The folder of the first file only; a bare file name has an empty parent and leaves the
    // setting unchanged.
    const fs::path parent = fs::path(paths.front()).parent_path();
    if (!parent.empty()) {
      // Held through the save, so that a concurrent change waits for the file; no tray text
      // depends on this member.
      ctx.state->settings.with([&](AppSettings& s) {
        s.last_attach_dir = lib::display_path(parent);
        (void)save_settings(ctx.state->data_dir, s);
      });
    }
  }
  // Every picked path goes into a JSON array, so a cancelled dialog answers [].
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, paths[i]);
  }
  out += ']';
  co_return out;
}

}  // namespace commands
