/*
 * Opens a GTK native file chooser on the main loop and hands its answer back to an awaiting
 * coroutine through a shared DialogWait, or, under the test seam, answers from files instead. pick
 * chooses the route. show_dialog builds the dialog on the main loop, on_response collects the
 * paths and wakes the task, and a Guard wakes it when no dialog appeared. asked_line writes the
 * request record the seam logs.
 */
#include "app/pickers/pick.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/lib/modes.h"
#include "app/shell/app_handle.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/sync/blocking.h"
#include "base/sync/notify.h"

namespace pickers {
namespace fs = std::filesystem;

namespace {

// Folder outranks save, and both outrank multiple: a folder dialog with save also set reports
// "folder".
const char* kind_of(const PickOptions& o) {
  if (o.folder) return "folder";
  if (o.save) return "save";
  return o.multiple ? "files" : "file";
}

// The seam's folder, only in a test instance.
std::optional<fs::path> seam_dir() {
  const char* dir = std::getenv("VOKRA_TEST_PICK");
  // Both environment variables must be set; either one alone leaves the real dialog in use.
  if (dir == nullptr || std::getenv("VOKRA_DATA") == nullptr) return std::nullopt;
  return fs::path(dir);
}

std::vector<std::string> seam_answer(const fs::path& dir, const PickOptions& options) {
  static std::mutex mu;  // two dialogs at once take their answers in turn
  std::lock_guard lock(mu);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The request is logged before any answer is read, so a request that finds no answer left still
  // appears in asked.jsonl.
  std::ofstream(dir / "asked.jsonl", std::ios::app) << asked_line(options) << '\n';
  std::ifstream in(dir / "answers.jsonl");
  std::string first, line;
  std::ostringstream rest;
  // A missing or empty answers file is a cancelled dialog: no paths.
  if (!std::getline(in, first)) return {};
  while (std::getline(in, line)) rest << line << '\n';
  in.close();
  // Only the remaining lines are written back, so each answer serves one request.
  std::ofstream(dir / "answers.jsonl", std::ios::trunc) << rest.str();
  auto v = json::Value::from_str(first);
  std::vector<std::string> out;
  // A first line that is not a JSON array answers with no paths; entries that are not strings are
  // skipped.
  if (!v || !v->is_array()) return out;
  for (const auto& p : v->as_array()) {
    if (p.is_string()) out.emplace_back(p.as_string());
  }
  if (!options.multiple && out.size() > 1) out.resize(1);
  return out;
}

// Shared by the coroutine and the GTK callback. `mu` guards `paths`, which the main loop writes
// and the task reads after `done` fires.
struct DialogWait {
  base::sync::Notify done;
  std::mutex mu;
  std::vector<std::string> paths;
  bool multiple = false;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // `data` is the heap copy of the shared pointer made when the signal was connected. Deleting it
  // below drops the callback's share once the answer is stored.
  auto* pending = static_cast<std::shared_ptr<DialogWait>*>(data);
  std::vector<std::string> paths;
  // Any response other than accept, such as cancel or closing the window, leaves the list empty.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) {
      paths.push_back(lib::display_path(fs::path(static_cast<const char*>(n->data))));
    }
    g_slist_free_full(names, g_free);
  }
  if (!(*pending)->multiple && paths.size() > 1) paths.resize(1);
  {
    std::lock_guard lock((*pending)->mu);
    (*pending)->paths = std::move(paths);
  }
  (*pending)->done.notify();
  delete pending;
  // Drops the reference that gtk_file_chooser_native_new gave show_dialog.
  g_object_unref(dialog);
}

// On the main loop: builds and shows the dialog; false when it could not be made.
bool show_dialog(const shell::AppHandle& app, const PickOptions& o, const std::shared_ptr<DialogWait>& pending) {
  GtkWindow* parent = nullptr;
  if (auto main = app.window("main")) parent = static_cast<GtkWindow*>(main->toolkit_window().value_or(nullptr));
  const GtkFileChooserAction action = o.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : o.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(o.title.c_str(), parent, action, nullptr, nullptr);
  if (dialog == nullptr) return false;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_current_folder(chooser, o.start_folder.c_str());
  // Several files only in an open dialog; folder and save dialogs pick one.
  gtk_file_chooser_set_select_multiple(chooser, o.multiple && !o.folder && !o.save);
  if (o.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, o.name.c_str());
  }
  if (o.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, o.filter->first.c_str());
    for (const auto& ext : o.filter->second) {
      // Each extension adds a lower-case and an upper-case pattern: "jpg" gives "*.jpg" and
      // "*.JPG".
      std::string lower = ext, upper = ext;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
      gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // Modal only when there is a main window to be modal to.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<DialogWait>(pending));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return true;
}

}  // namespace

std::string asked_line(const PickOptions& o) {
  // A plain open dialog with no filter gives
  // {"kind":"file","title":...,"start":...,"filter":null,"name":null}; a filter becomes
  // [name,[extensions]].
  std::string out = "{\"kind\":";
  json::append_string(out, kind_of(o));
  out += ",\"title\":";
  json::append_string(out, o.title);
  out += ",\"start\":";
  json::append_string(out, lib::display_path(o.start_folder));
  out += ",\"filter\":";
  if (o.filter) {
    out += '[';
    json::append_string(out, o.filter->first);
    out += ",[";
    for (std::size_t i = 0; i < o.filter->second.size(); ++i) {
      if (i) out += ',';
      json::append_string(out, o.filter->second[i]);
    }
    out += "]]";
  } else {
    out += "null";
  }
  out += ",\"name\":";
  // The proposed name is recorded only for a save dialog.
  if (o.save) json::append_string(out, o.name);
  else out += "null";
  out += '}';
  return out;
}

boost::asio::awaitable<std::vector<std::string>> pick(std::shared_ptr<shell::AppHandle> app, PickOptions options) {
  if (auto dir = seam_dir()) {
    // The seam's file work runs on the blocking pool. The reference captures stay valid because
    // the coroutine awaits the result before it goes on.
    co_return co_await base::sync::run_blocking([&] { return seam_answer(*dir, options); });
  }
  // Without a shell nothing can be shown, which is the same as a cancelled dialog.
  if (!app) co_return std::vector<std::string>{};
  auto pending = std::make_shared<DialogWait>();
  pending->multiple = options.multiple;
  // Wakes the task when the dialog never came up, also when the loop drops the work unrun.
  struct Guard {
    std::shared_ptr<DialogWait> pending;
    bool shown = false;
    ~Guard() {
      if (!shown) pending->done.notify();
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->pending = pending;
  app->run_on_main([app, options, guard] { guard->shown = show_dialog(*app, options, guard->pending); });
  // After this reset the lambda holds the Guard's only reference. Its destructor then runs when
  // the main loop destroys the lambda, whether the lambda ran or was dropped.
  guard.reset();
  co_await pending->done.wait();
  // The lock pairs with the callback's write of `paths`.
  std::lock_guard lock(pending->mu);
  co_return std::move(pending->paths);
}

}  // namespace pickers
