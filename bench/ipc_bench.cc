// ipc_bench: the command bridge against plain asset reads of the same server, in one run.
//   http:   vokra-app headless in its loopback test mode, one keep-alive connection, 2000
//           POST /ipc/__shell/app/version against 2000 GET of a small asset, interleaved;
//   webkit: with a display, the fixture page in the real window does the same through the
//           ipc: and vokra-ui: schemes (500 each) and reports its figures on standard error.
// The target: the command's median at most 2.0 times the asset's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/testing_http_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kHttpEach = 2000, kWarmUp = 200, kPageEach = 500;
constexpr double kTarget = 2.0;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

void report(const char* what, const std::vector<double>& command, const std::vector<double>& asset) {
  const double c50 = percentile(command, 0.5), a50 = percentile(asset, 0.5);
  std::printf("%s: command p50 %.1f us p99 %.1f us; asset p50 %.1f us p99 %.1f us; ratio %.2fx (target <= %.1fx: %s)\n",
              what, c50, percentile(command, 0.99), a50, percentile(asset, 0.99), c50 / a50, kTarget,
              c50 <= kTarget * a50 ? "met" : "MISSED");
}

// vokra-app on a home and data folder of its own, with `extra` in its environment; its
// standard error goes to `err`.
pid_t start_app(const fs::path& root, const std::vector<std::string>& extra, const fs::path& err) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    if (!v.starts_with("VOKRA_") && !v.starts_with("HOME=") && !v.starts_with("XDG_")) env.emplace_back(v);
  }
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    env.push_back(std::string(name) + "=" + root.string());
  }
  env.push_back("VOKRA_DATA=" + (root / "data").string());
  if (::getuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* out = std::fopen(err.c_str(), "w");
    if (out) ::dup2(::fileno(out), 2);
    char* argv[] = {const_cast<char*>(VOKRA_APP), nullptr};
    ::execve(VOKRA_APP, argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

void end_app(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool http_run(const fs::path& root) {
  const fs::path info = root / "http.json";
  const pid_t app = start_app(root, {"VOKRA_TEST_HEADLESS=1", "VOKRA_TEST_HTTP=127.0.0.1:0",
                                     "VOKRA_TEST_HTTP_INFO=" + info.string()},
                              root / "http.err");
  auto found = shell_testing::read_test_http_info(info);
  if (!found) {
    std::fprintf(stderr, "ipc_bench: vokra-app wrote no %s\n", info.c_str());
    end_app(app);
    return false;
  }
  shell_testing::HttpClient client(*found);
  std::vector<double> command, asset;
  bool all_ok = true;
  for (int i = 0; i < kWarmUp + kHttpEach; ++i) {
    auto t0 = Clock::now();
    const auto a = client.request("POST", "/ipc/__shell/app/version", "{}");
    auto t1 = Clock::now();
    const auto b = client.request("GET", "/index.html");
    auto t2 = Clock::now();
    all_ok = all_ok && a.status == 200 && b.status == 200;
    if (i < kWarmUp) continue;
    command.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    asset.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  end_app(app);
  if (!all_ok) std::fprintf(stderr, "ipc_bench: a request failed\n");
  report("http (2000 each, one keep-alive connection)", command, asset);
  return all_ok;
}

// The page times both through the window's own schemes: the command by the bridge, the asset
// as an image of the page's folder (fetching it is outside the page's policy).
constexpr const char* kScenario = R"js(
import { shellOp } from "/shell.js";
const each = %d, warm = 50;
const pick = (xs, p) => { xs.sort((a, b) => a - b); return xs[Math.min(xs.length - 1, Math.round(p * (xs.length - 1)))]; };
const image = (i) => new Promise((done) => { const img = new Image(); img.onload = img.onerror = done; img.src = "/dot.svg?" + i; });
export default async ({ report }) => {
  const command = [], asset = [];
  for (let i = 0; i < warm + each; i++) {
    let t = performance.now();
    await shellOp("app/version");
    const c = performance.now() - t;
    t = performance.now();
    await image(i);
    const a = performance.now() - t;
    if (i >= warm) { command.push(c * 1000); asset.push(a * 1000); }
  }
  await report(`bench ${pick(command, 0.5)} ${pick(command, 0.99)} ${pick(asset, 0.5)} ${pick(asset, 0.99)}`);
};
)js";

bool page_run(const fs::path& root) {
  const fs::path page = root / "page";
  fs::copy(VOKRA_FIXTURE_PAGE, page, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The fixture's link to the script interface points into the source tree.
  fs::remove(page / "shell.js");
  fs::copy_file(fs::path(VOKRA_FIXTURE_PAGE) / "shell.js", page / "shell.js");
  std::ofstream(page / "dot.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>";
  char scenario[4096];
  std::snprintf(scenario, sizeof scenario, kScenario, kPageEach);
  std::ofstream(page / "scenario.js") << scenario;
  const fs::path err = root / "page.err";
  const pid_t app = start_app(root / "window", {"VOKRA_TEST_ASSETS=" + page.string()}, err);
  const auto deadline = Clock::now() + std::chrono::minutes(3);
  std::string line;
  while (Clock::now() < deadline && line.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ifstream in(err);
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("PAGE bench ") || l.starts_with("PAGE error")) line = l;
    }
  }
  end_app(app);
  double c50 = 0, c99 = 0, a50 = 0, a99 = 0;
  if (std::sscanf(line.c_str(), "PAGE bench %lf %lf %lf %lf", &c50, &c99, &a50, &a99) != 4) {
    std::fprintf(stderr, "ipc_bench: the page reported %s\n", line.empty() ? "nothing" : line.c_str());
    return false;
  }
  std::printf("webkit (500 each, page timer): command p50 %.1f us p99 %.1f us; asset p50 %.1f us p99 %.1f us; ratio %.2fx (target <= %.1fx: %s)\n",
              c50, c99, a50, a99, c50 / a50, kTarget, c50 <= kTarget * a50 ? "met" : "MISSED");
  return true;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vokra-ipc-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "window");
  bool ok = http_run(root);
  if (std::getenv("DISPLAY") != nullptr) ok = page_run(root) && ok;
  else std::printf("webkit: skipped (no DISPLAY)\n");
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
