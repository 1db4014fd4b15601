/*
 * Writes and removes the two desktop files for the running program: the autostart entry with
 * --background, and the handler for links of the scheme with "%u". Both share write_entry, which
 * builds the Exec line through desktop_exec_path, creates the folder and writes through a ".tmp"
 * file. Registering the handler then runs xdg-mime and update-desktop-database with a 5 s limit
 * each and ignores their outcome.
 */
#include "app/lib/desktop_entry.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "app/lib/child.h"
#include "app/lib/platform.h"
#include "base/fs.h"
#include "base/json/reader.h"

namespace lib {
namespace {

namespace stdfs = std::filesystem;

constexpr std::chrono::seconds kToolLimit{5};

stdfs::path home() {
  const char* h = std::getenv("HOME");
  // When HOME is unset the fallback folders become relative to the working folder.
  return h ? stdfs::path(h) : stdfs::path();
}

// An XDG base folder: the variable when it holds an absolute path (the rules say to ignore a
// relative one), else the fallback under the home folder.
stdfs::path xdg_dir(const char* var, const stdfs::path& fallback) {
  // An empty value counts as unset, just like a missing one.
  if (const char* v = std::getenv(var); v && *v && stdfs::path(v).is_absolute()) return v;
  return home() / fallback;
}

base::Result<void> write_entry(const stdfs::path& file, std::string_view exec_tail,
                               const stdfs::path& exe, std::string_view extra) {
  auto exec = desktop_exec_path(exe);
  if (!exec) return base::fail(std::move(exec).error());
  std::string text = "[Desktop Entry]\nType=Application\nName=Vokra\nExec=";
  text += *exec;
  text += ' ';
  text += exec_tail;
  text += '\n';
  text += extra;
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  if (ec) return base::fail(base::Error::io("crear carpeta " + file.parent_path().string(), ec.value()));
  stdfs::path tmp = file;
  tmp += ".tmp";
  // The write goes through a ".tmp" file beside the target, so the desktop never reads a
  // half-written entry.
  return base::fs::write_file_atomic(file, tmp, text, 0644);
}

}  // namespace

base::Result<std::string> desktop_exec_path(const stdfs::path& exe) {
  const std::string& raw = exe.native();
  // The Exec value is text in a UTF-8 file, so a path that is not valid UTF-8 cannot be written
  // into it.
  if (!json::is_valid_utf8(raw)) return base::fail(base::Error(std::string(kErrExeNotForDesktop)));
  // First the quoting of the Exec value, then the escapes every string value takes.
  std::string quoted = "\"";
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return base::fail(base::Error(std::string(kErrExeNotForDesktop)));
    // These four characters are special inside a quoted Exec argument, so each is escaped with a
    // backslash first.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // A second pass escapes the string value: "/opt/my$app" becomes "/opt/my\$app" in quotes, then
  // "/opt/my\\$app", and "/a%b" becomes "/a%%b" so that % is not read as a field code.
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

stdfs::path autostart_file() {
  return xdg_dir("XDG_CONFIG_HOME", ".config") / "autostart" / kDesktopFileName;
}

stdfs::path url_scheme_file() {
  return xdg_dir("XDG_DATA_HOME", stdfs::path(".local") / "share") / "applications" /
         kDesktopFileName;
}

base::Result<void> set_autostart(bool on, const stdfs::path& exe) {
  const stdfs::path file = autostart_file();
  if (on) return write_entry(file, "--background", exe, "");
  // ENOENT means autostart is already off, so removing a file that is not there succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::Error::io("borrar " + file.string(), errno));
  }
  return {};
}

base::Result<void> set_autostart(bool on) {
  auto exe = exe_path();
  if (!exe) return base::fail(std::move(exe).error());
  return set_autostart(on, *exe);
}

base::Result<void> register_url_scheme(const stdfs::path& exe) {
  const stdfs::path file = url_scheme_file();
  const std::string mime = "MimeType=" + std::string(kSchemeMimeType) + ";\n";
  // Only a failed write is reported; the tool runs below are run for their side effects, and their
  // failures are dropped.
  if (auto w = write_entry(file, "%u", exe, mime); !w) return w;
  (void)run_tool({"xdg-mime", "default", std::string(kDesktopFileName), std::string(kSchemeMimeType)},
                 kToolLimit);
  (void)run_tool({"update-desktop-database", "-q", file.parent_path().string()}, kToolLimit);
  return {};
}

void register_url_scheme() {
  if (auto exe = exe_path()) (void)register_url_scheme(*exe);
}

}  // namespace lib
