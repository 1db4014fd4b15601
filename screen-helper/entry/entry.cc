/*
 * Dispatches the sub-command named by the second argument. run finds it by exact match in the
 * kRows table, calls its function with the whole argument vector and turns the outcome into an
 * exit status. Each row builds that sub-command's options from the arguments before running it.
 * list writes the capture sources to standard output as one JSON line.
 */
#include "screen-helper/entry/entry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "screen-helper/call/engine.h"
#include "screen-helper/capture/windows.h"
#include "screen-helper/codec/select.h"
#include "screen-helper/entry/options.h"
#include "screen-helper/share/run.h"
#include "screen-helper/viewer/run.h"

namespace entry {
namespace {

constexpr std::string_view kUsage = "uso: vokra-screen share|view|call|list|probe \u2026\n";

// Flushes at once so the text does not wait in the stdio buffer behind later output.
void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The capture sources as one compact JSON line.
base::Result<void> run_list() {
  auto doc = capture::windows::list_sources();
  if (!doc) return base::fail(std::move(doc).error());
  write_stdout(doc->to_string() + "\n");
  return {};
}

struct Row {
  std::string_view name;
  base::Result<void> (*run)(Args args);
};

// The row functions are captureless lambdas, so each converts to the plain function pointer that
// Row holds.
constexpr Row kRows[] = {
    {"share", [](Args a) { return share::run(share_options(a)); }},
    {"view", [](Args a) { return viewer::run(view_options(a)); }},
    {"call", [](Args a) { return call::run(call_options(a)); }},
    {"list", [](Args) { return run_list(); }},
    {"probe", [](Args) { return codec::probe(); }},
};

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  base::log::init(log_filter(std::getenv("VOKRA_SCREEN_LOG")));

  const std::vector<std::string> args(argv, argv + argc);
  const Row* row = nullptr;
  // With only the program path there is no name to match, so row stays null and the usage line
  // follows.
  if (args.size() >= 2) {
    for (const Row& r : kRows) {
      // The comparison is exact byte for byte: "Share" or "share " matches no row.
      if (r.name == args[1]) row = &r;
    }
  }
  if (!row) {
    write_stderr(kUsage);
    return 2;
  }
  base::log::get("vokra_screen::entry")->debug("sub-command {}", row->name);
  if (auto done = row->run(args); !done) {
    write_stderr("Error: " + done.error().display() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace entry
