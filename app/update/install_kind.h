// Which package kind this copy was installed as, named from the facts a probe found.
#pragma once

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

}  // namespace update
