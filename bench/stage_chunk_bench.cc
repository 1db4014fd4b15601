// Staged uploads through the command table against bare work on the same pieces: 64 MiB in
// 4 MiB pieces as stage_chunk calls through commands::dispatch (the call's JSON body parsed,
// its Base64 decoded, the piece written), beside a bare Base64 decode and write of the same
// pieces. Goal: at least 0.5x the bare rate. Best of five runs each.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/commands/dispatch.h"
#include "app/lib/testing_app.h"
#include "base/encoding.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 4194304;
constexpr std::size_t kPieces = 16;  // 64 MiB

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double staged(const std::shared_ptr<shell::AppHandle>& app, const std::vector<std::string>& b64) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < b64.size(); ++i) {
    const std::string body = R"({"id":"bench","name":"file.bin","offset":)" + std::to_string(i * kPiece) +
                             R"(,"data":")" + b64[i] + R"("})";
    shell::CommandCall c;
    c.name = "stage_chunk";
    c.args = *json::Value::from_str(body);
    c.app = app;
    bool ok = false;
    c.reply = shell::Reply([&](shell::Reply::Answer a) { ok = a.ok; });
    commands::dispatch(std::move(c));
    if (!ok) std::fprintf(stderr, "stage_chunk failed\n");
  }
  return seconds_since(start);
}

double bare(const fs::path& file, const std::vector<std::string>& b64) {
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (const auto& piece : b64) {
    auto bytes = base::base64_decode(piece, base::Base64::standard);
    if (!bytes || ::write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size())) {
      std::fprintf(stderr, "bare write failed\n");
    }
  }
  ::close(fd);
  return seconds_since(start);
}

}  // namespace

int main() {
  apptest::TempDir dir;
  auto state = apptest::new_state(dir.path());
  auto app = std::make_shared<shell::AppHandle>(std::make_shared<apptest::RecordingHost>(state));
  std::mt19937 rng(11);
  std::vector<std::string> b64;
  for (std::size_t i = 0; i < kPieces; ++i) {
    std::vector<std::uint8_t> piece(kPiece);
    for (auto& b : piece) b = static_cast<std::uint8_t>(rng());
    b64.push_back(base::base64_encode(piece, base::Base64::standard));
  }
  double ours = 1e9, theirs = 1e9;
  for (int run = 0; run < 5; ++run) {
    ours = std::min(ours, staged(app, b64));
    theirs = std::min(theirs, bare(dir.path() / "bare.bin", b64));
  }
  const double mib = static_cast<double>(kPiece * kPieces) / 1048576.0;
  std::printf("stage_chunk %.0f MiB/s, bare decode + write %.0f MiB/s: %.3fx the bare rate (goal >= 0.5x)\n",
              mib / ours, mib / theirs, theirs / ours);
  return 0;
}
