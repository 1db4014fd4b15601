// Which package kind this copy was installed as, named from the facts a probe found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace update {

struct Probe {
  bool msix = false;
  bool windows = false;
  bool nsis_uninstaller = false;  // "uninstall.exe" beside the executable
  bool appimage = false;
  bool flatpak = false;
  std::optional<std::string> marker;  // a kind name recorded with the installation
  bool dpkg_owns = false;
  bool rpm_owns = false;
};

// The first rule that applies: msix; a Windows build is "nsis" with its uninstaller and
// otherwise nothing; appimage; flatpak; a marker of "flatpak", "rpm", "deb" or "appimage";
// dpkg_owns "deb"; rpm_owns "rpm"; else nothing.
std::optional<std::string_view> install_kind_name(const Probe& p);

// The facts of this installation on Linux, for the executable at `exe`: APPIMAGE set; FLATPAK_ID
// set or /.flatpak-info present; the first line of <exe's folder>/../share/vokra/install-kind;
// whether `dpkg-query -S` and `rpm -qf` claim the executable (2 s each, a missing tool claims
// nothing). Blocks while the tools run.
Probe probe_installation(const std::filesystem::path& exe);

// Probe { msix: false, ..., marker: None, ... } (Some("deb") for a marker), for the log line.
std::string probe_debug_text(const Probe& p);
// None, or Some("kind").
std::string kind_debug_text(const std::optional<std::string>& kind);

}  // namespace update
