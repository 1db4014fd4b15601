// Finding and starting the media helper vokra-screen: its path, its command lines, the
// one-shot "list" and "probe" runs, and the share token.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "app/lib/child.h"
#include "base/result.h"

namespace screen {

inline constexpr std::string_view kHelperName = "vokra-screen";

// VOKRA_SCREEN_BIN when present (even empty, unchecked); else vokra-screen beside our own
// executable (the bare name when that has no folder) when it exists; else the first of
// /usr/libexec/vokra, /usr/lib/vokra and /usr/bin that holds it; else the one beside us.
// Resolved anew on every call.
std::filesystem::path helper_path();

// The helper's argument vector: its path, then `args`.
std::vector<std::string> helper_command(const std::vector<std::string>& args);

struct HelperRun {
  int status = -1;  // the exit status; -1 when ended by a signal
  std::string out;  // all of its standard output
};

// The helper run with "list" (or "probe") to its end: standard input /dev/null, standard
// output captured whole, standard error dropped. Fails only when it cannot start. Blocks.
base::Result<HelperRun> list_sources_run();
base::Result<HelperRun> probe_run();

// 2n lower-case hex digits of n random bytes.
std::string random_token(std::size_t n);

}  // namespace screen
