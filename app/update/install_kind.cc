#include "app/update/install_kind.h"

#include <array>

namespace update {

std::optional<std::string_view> install_kind_name(const Probe& p) {
  if (p.msix) return "msix";
  if (p.windows) {
    if (p.nsis_uninstaller) return "nsis";
    return std::nullopt;
  }
  if (p.appimage) return "appimage";
  if (p.flatpak) return "flatpak";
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

}  // namespace update
