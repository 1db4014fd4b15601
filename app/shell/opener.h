// Local files handed to the desktop: opened with the default program for their type, or shown
// in the file manager. Both block while the desktop takes the request; never on the main loop.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace shell {

// Opens `path` with the desktop's default program; fails with the system's text.
base::Result<void> open_path(const std::filesystem::path& path);

// Shows `path` selected in the file manager (org.freedesktop.FileManager1 on the session bus);
// without one, opens the folder that holds it. Fails with the system's text of that opening.
base::Result<void> reveal(const std::filesystem::path& path);

}  // namespace shell
