/*
 * Relays records between two engines, one thread per direction: voice and video become peer
 * records after a seeded loss draw and a delay queue, and kind-2 records are kept for the test.
 * The threads share only the atomics and each side's mutexes: write_mu for writes to that engine,
 * kept_mu for what the test reads back.
 */
#include "screen-helper/testing/media_loop.h"

#include <deque>
#include <random>

namespace helper_testing {
namespace {

using Clock = std::chrono::steady_clock;

// Big-endian read of `bytes` bytes starting at `at`, which the caller keeps in range; 00 00 01 02
// gives 258.
std::uint64_t be(const std::vector<std::uint8_t>& p, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[at + i];
  return v;
}

}  // namespace

MediaLoop::MediaLoop(const std::vector<std::string>& args, const HelperProcess::Env& env) {
  for (auto& side : sides_) side.process = std::make_unique<HelperProcess>(args, env);
  for (int i = 0; i < 2; ++i) threads_[i] = std::thread([this, i] { forward(i); });
}

// Each thread sees stop_ within one 2 ms read; the engines die only after the joins, when sides_
// is destroyed.
MediaLoop::~MediaLoop() {
  stop_ = true;
  for (auto& t : threads_) t.join();
}

bool MediaLoop::command(int side, const std::string& json) {
  std::lock_guard lock(sides_[side].write_mu);
  return sides_[side].process->write_record(
      2, std::vector<std::uint8_t>(json.begin(), json.end()));
}

std::vector<TestRecord> MediaLoop::events(int side) {
  std::lock_guard lock(sides_[side].kept_mu);
  return sides_[side].events;
}

int MediaLoop::video_sent(int side) {
  std::lock_guard lock(sides_[side].kept_mu);
  return sides_[side].video;
}

std::vector<SentAudio> MediaLoop::sent_audio(int side) {
  std::lock_guard lock(sides_[side].kept_mu);
  return sides_[side].audio;
}

void MediaLoop::forward(int from) {
  Side& src = sides_[from];
  Side& dst = sides_[1 - from];
  // Seeded per direction, so a run repeats the same drops; audio and video draw from one sequence
  // in arrival order.
  std::mt19937 random(1234u + static_cast<unsigned>(from));
  std::uniform_int_distribution<int> permille(0, 999);
  struct Pending {
    Clock::time_point due;
    std::uint8_t kind;
    std::vector<std::uint8_t> payload;
  };
  std::deque<Pending> pending;
  while (!stop_) {
    if (auto r = src.process->read_record(std::chrono::milliseconds(2))) {
      if (r->kind == 3 && r->payload.size() >= 13) {
        {
          std::lock_guard lock(src.kept_mu);
          // Sequence in bytes 0–3, timestamp in 4–11, level in byte 12, hence the 13-byte minimum;
          // shorter kind-3 records are neither kept nor forwarded.
          src.audio.push_back(SentAudio{static_cast<std::uint32_t>(be(r->payload, 0, 4)),
                                        be(r->payload, 4, 8), r->payload[12], Clock::now()});
        }
        // A draw of 0–999 below the loss drops the packet: set_loss(0.25) stores 250, dropping
        // about a quarter.
        if (permille(random) >= loss_permille_.load()) {
          std::vector<std::uint8_t> peer = {0, 1};
          peer.insert(peer.end(), r->payload.begin(), r->payload.end());
          pending.push_back({Clock::now() + std::chrono::milliseconds(delay_ms_.load()), 5,
                             std::move(peer)});
        }
      } else if (r->kind == 1) {
        {
          std::lock_guard lock(src.kept_mu);
          ++src.video;
        }
        if (permille(random) >= video_loss_permille_.load()) {
          std::vector<std::uint8_t> peer = {0, 1};
          peer.insert(peer.end(), r->payload.begin(), r->payload.end());
          pending.push_back({Clock::now() + std::chrono::milliseconds(delay_ms_.load()), 4,
                             std::move(peer)});
        }
      } else if (r->kind == 2) {
        const std::string text(r->payload.begin(), r->payload.end());
        // Compared as exact text, so a request with other spacing or field order is kept but not
        // answered.
        if (text == R"({"ev":"key_needed","peer":1})") {
          static const std::string kKey = R"({"cmd":"key"})";
          std::lock_guard lock(dst.write_mu);
          dst.process->write_record(2, std::vector<std::uint8_t>(kKey.begin(), kKey.end()));
        }
        std::lock_guard lock(src.kept_mu);
        src.events.push_back(std::move(*r));
      }
    } else if (!src.process->timed_out()) {
      break;  // the engine ended
    }
    // Only the head is checked, so packets leave in arrival order even when a later, shorter delay
    // makes a younger one due first.
    while (!pending.empty() && pending.front().due <= Clock::now()) {
      std::lock_guard lock(dst.write_mu);
      dst.process->write_record(pending.front().kind, pending.front().payload);
      pending.pop_front();
    }
  }
}

}  // namespace helper_testing
