// Running a system tool (gsettings, xdg-mime, update-desktop-database) and reading its answer.
//
// The program is found on PATH by its bare name, started without a shell, with standard input
// on /dev/null, standard error dropped and no descriptor of ours; its standard output is kept
// up to 1 MiB. At the time limit the tool and everything it started are killed. Blocks the
// calling thread until the tool has ended or been killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace lib {

inline constexpr std::size_t kToolOutputLimit = 1 << 20;

struct ToolRun {
  int status = -1;  // the exit status; -1 when killed or ended by a signal
  bool timed_out = false;
  std::string out;  // standard output, at most kToolOutputLimit bytes
};

// Fails only when the program cannot be started ("ejecutar <name>", cause the system's error).
base::Result<ToolRun> run_tool(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout);

}  // namespace lib
