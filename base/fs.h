// Files that must never be seen half-written, private folders, and the data folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace base::fs {

// Writes `bytes` to `tmp` (created or truncated with `mode`), fsyncs it, renames it over
// `final_path` and fsyncs the folder, so after a crash either the old or the new file is there.
// Errors are I/O errors naming the step and the path.
Result<void> write_file_atomic(const std::filesystem::path& final_path,
                               const std::filesystem::path& tmp, std::string_view bytes,
                               mode_t mode);

// Creates `path` and any missing parents with mode 0700. An existing folder is left as it is.
Result<void> create_private_dirs(const std::filesystem::path& path);

// The data folder: $VOKRA_DATA, else $XDG_DATA_HOME/vokra, else ~/.local/share/vokra.
std::filesystem::path default_data_dir();

}  // namespace base::fs
