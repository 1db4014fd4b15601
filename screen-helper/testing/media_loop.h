// Two call engines joined the way two applications and their call node would join them: every
// voice packet (kind 3) one engine writes reaches the other as a peer packet (kind 5) from peer
// 1, with a settable loss (a seeded random choice per packet) and delay; every video record
// (kind 1) reaches the other as peer video (kind 4) of tile 1, with a loss of its own, and a
// {"ev":"key_needed","peer":1} of one engine becomes {"cmd":"key"} to the other, as the call
// node would carry it. Everything else the engines write is kept for the test. Commands are written beside the forwarded packets under
// one lock per engine. Both engines are killed when the loop goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "screen-helper/testing/helper_process.h"

namespace helper_testing {

struct SentAudio {
  std::uint32_t seq = 0;
  std::uint64_t ts_us = 0;
  std::uint8_t level = 0;
  std::chrono::steady_clock::time_point at;
};

class MediaLoop {
 public:
  MediaLoop(const std::vector<std::string>& args, const HelperProcess::Env& env);
  ~MediaLoop();
  MediaLoop(const MediaLoop&) = delete;
  MediaLoop& operator=(const MediaLoop&) = delete;

  void set_loss(double fraction) { loss_permille_.store(static_cast<int>(fraction * 1000)); }
  void set_video_loss(double fraction) {
    video_loss_permille_.store(static_cast<int>(fraction * 1000));
  }
  void set_delay(std::chrono::milliseconds delay) { delay_ms_.store(static_cast<int>(delay.count())); }

  // Side 0 is A, side 1 is B.
  bool command(int side, const std::string& json);
  std::vector<TestRecord> events(int side);     // kind-2 records so far
  std::vector<SentAudio> sent_audio(int side);  // the headers of the packets the side wrote
  int video_sent(int side);                     // video records the side wrote
  HelperProcess& process(int side) { return *sides_[side].process; }

 private:
  struct Side {
    std::unique_ptr<HelperProcess> process;
    std::mutex write_mu;
    std::mutex kept_mu;
    std::vector<TestRecord> events;
    std::vector<SentAudio> audio;
    int video = 0;
  };
  void forward(int from);

  Side sides_[2];
  std::atomic<int> loss_permille_{0};
  std::atomic<int> video_loss_permille_{0};
  std::atomic<int> delay_ms_{0};
  std::atomic<bool> stop_{false};
  std::thread threads_[2];
};

}  // namespace helper_testing
