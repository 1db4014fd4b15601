/*
 * Works out which package kind this copy runs as. probe_installation gathers facts into a Probe:
 * environment variables, a marker file beside the program, and whether dpkg or rpm claims the
 * executable. install_kind_name turns a Probe into a kind by taking the first rule that applies.
 * detect_install_kind does this once per process and caches the result. An UTF-8 VOKRA_UPDATE_KIND
 * short-circuits the probe. manual_install_command turns a package path and that kind into an apt
 * or dnf command line.
 */
#include "app/update/install_kind.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/lib/child.h"
#include "app/update/service.h"
#include "base/json/reader.h"
#include "base/log.h"

namespace update {
namespace {

constexpr std::chrono::milliseconds kToolWait{2000};

bool claims(const std::vector<std::string>& argv) {
  auto run = lib::run_tool(argv, kToolWait);
  // A run that yields nothing, times out after kToolWait or exits non-zero claims nothing, so a
  // missing tool counts as "not owned".
  return run && !run->timed_out && run->status == 0;
}

std::optional<std::string> marker_of(const std::filesystem::path& exe) {
  // The path is not normalised: for /opt/x/bin/app this opens
  // /opt/x/bin/../share/vokra/install-kind.
  std::ifstream f(exe.parent_path() / ".." / "share" / "vokra" / "install-kind");
  if (!f) return std::nullopt;
  std::string line;
  // Only the first line counts, so "deb\nextra" gives "deb". An empty file gives an empty string,
  // which matches no marker.
  std::getline(f, line);
  return line;
}

std::string quoted_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quote and backslash are escaped, so a"b is written as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char* flag(bool b) { return b ? "true" : "false"; }

std::filesystem::path own_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link can't be read, the result is an empty path, which makes probe_installation skip
  // the marker and both package queries.
  return ec ? std::filesystem::path() : exe;
}

}  // namespace

std::optional<std::string_view> install_kind_name(const Probe& p) {
  if (p.msix) return "msix";
  if (p.windows) {
    if (p.nsis_uninstaller) return "nsis";
    return std::nullopt;
  }
  if (p.appimage) return "appimage";
  if (p.flatpak) return "flatpak";
  // A marker outside the four names, such as "snap", is ignored and the ownership checks decide.
  if (p.marker) {
    static constexpr std::array<std::string_view, 4> kMarkers = {"flatpak", "rpm", "deb",
                                                                 "appimage"};
    for (auto m : kMarkers) {
      if (*p.marker == m) return m;
    }
  }
  if (p.dpkg_owns) return "deb";
  if (p.rpm_owns) return "rpm";
  return std::nullopt;
}

Probe probe_installation(const std::filesystem::path& exe) {
  Probe p;
  p.appimage = std::getenv("APPIMAGE") != nullptr;
  std::error_code ec;
  p.flatpak = std::getenv("FLATPAK_ID") != nullptr || std::filesystem::exists("/.flatpak-info", ec);
  // Without an executable path, only the two environment facts are gathered.
  if (exe.empty()) return p;
  p.marker = marker_of(exe);
  p.dpkg_owns = claims({"dpkg-query", "-S", exe.string()});
  p.rpm_owns = claims({"rpm", "-qf", exe.string()});
  return p;
}

std::string kind_debug_text(const std::optional<std::string>& kind) {
  return kind ? "Some(" + quoted_debug(*kind) + ")" : std::string("None");
}

std::string probe_debug_text(const Probe& p) {
  return std::string("Probe { msix: ") + flag(p.msix) + ", windows: " + flag(p.windows) +
         ", nsis_uninstaller: " + flag(p.nsis_uninstaller) + ", appimage: " + flag(p.appimage) +
         ", flatpak: " + flag(p.flatpak) + ", marker: " + kind_debug_text(p.marker) +
         ", dpkg_owns: " + flag(p.dpkg_owns) + ", rpm_owns: " + flag(p.rpm_owns) + " }";
}

std::optional<std::string> detect_install_kind() {
  static std::once_flag once;
  static std::optional<std::string> kind;
  // The lambda runs at most once, and concurrent callers wait for it. Every later call returns the
  // same cached kind.
  std::call_once(once, [] {
    // A value that is no text counts as unset.
    if (const char* v = std::getenv("VOKRA_UPDATE_KIND"); v != nullptr && json::is_valid_utf8(v)) {
      // A set but empty variable yields no kind and still skips the probe and the log line.
      if (*v != '\0') kind = std::string(v);
      return;
    }
    const Probe p = probe_installation(own_executable());
    if (auto name = install_kind_name(p)) kind = std::string(*name);
    base::log::get("vokra_app_lib")
        ->info("tipo de instalación: {} ({})", kind_debug_text(kind), probe_debug_text(p));
  });
  return kind;
}

std::string manual_install_command(std::string_view path, const std::optional<std::string>& kind) {
  // Comparing the optional with "deb" is false for nullopt. ends_with is case-sensitive, so
  // "/d/v.DEB" gets dnf unless the kind is "deb".
  const bool apt = kind == "deb" || path.ends_with(".deb");
  std::string out = apt ? "sudo apt install '" : "sudo dnf install -y '";
  // One single-quoted word whatever the name holds: a quote closes the word, is given escaped,
  // and the word opens again.
  for (char c : path) {
    if (c == '\'') {
      // Each quote closes the word, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string manual_install_command(std::string_view path) {
  // The kind comes from detect_install_kind, so the first call may run the probe and block on the
  // package tools.
  return manual_install_command(path, detect_install_kind());
}

}  // namespace update
