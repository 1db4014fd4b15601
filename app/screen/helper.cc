/*
 * Finds the vokra-screen helper and runs it. helper_path tries the environment override first,
 * then the folder of the running executable through /proc/self/exe, then fixed system folders.
 * run_once spawns the helper with one subcommand, reads its whole standard output to end of file,
 * and only then waits for the exit status. random_token draws its bytes from libsodium once the
 * library is initialised.
 */
#include "app/screen/helper.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <sodium.h>

#include "base/encoding.h"
#include "base/sodium_once.h"

namespace screen {
namespace {

namespace fs = std::filesystem;

fs::path beside_executable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // With no readable link, the bare name is used, and present() then checks it against the working
  // folder.
  if (ec || !exe.has_parent_path()) return fs::path(kHelperName);
  return exe.parent_path() / kHelperName;
}

bool present(const fs::path& p) {
  std::error_code ec;
  // The error_code overload keeps exists from throwing, so a path that cannot be checked counts as
  // absent.
  return fs::exists(p, ec);
}

base::Result<HelperRun> run_once(std::string_view sub) {
  auto child = lib::spawn_child(helper_command({std::string(sub)}),
                                lib::ChildStdio{.in = lib::ChildStream::null,
                                                .out = lib::ChildStream::pipe,
                                                .err = lib::ChildStream::null});
  if (!child) return base::fail(child.error());
  // All output is read before wait(), so a helper that fills the pipe cannot block forever while
  // we wait for it to exit.
  const int fd = child->take_stdout();
  HelperRun run;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried. Any other error, or 0 at end of file, ends the loop and
    // keeps what arrived.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  run.status = child->wait();
  return run;
}

}  // namespace

fs::path helper_path() {
  if (const char* bin = std::getenv("VOKRA_SCREEN_BIN")) return fs::path(bin);
  const fs::path candidate = beside_executable();
  if (present(candidate)) return candidate;
  for (const char* p : {"/usr/libexec/vokra/vokra-screen", "/usr/lib/vokra/vokra-screen",
                        "/usr/bin/vokra-screen"}) {
    if (present(p)) return fs::path(p);
  }
  // When no candidate exists, the path beside the executable is returned anyway, so a later spawn
  // fails with that path.
  return candidate;
}

std::vector<std::string> helper_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {helper_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

base::Result<HelperRun> list_sources_run() { return run_once("list"); }
base::Result<HelperRun> probe_run() { return run_once("probe"); }

std::string random_token(std::size_t n) {
  base::ensure_sodium();
  std::vector<std::uint8_t> bytes(n);
  // n of 0 skips the call and yields an empty token.
  if (n > 0) randombytes_buf(bytes.data(), n);
  return base::hex_encode(bytes);
}

}  // namespace screen
