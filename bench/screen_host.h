// For the screen viewer benchmarks: the real screen host in-process on loopback, feeding
// 1080p frames of 25000 bytes at 30 fps (6 Mbit/s), and a thread's CPU time.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/encoding.h"
#include "bench/runner.h"
#include "net/identity/generate.h"
#include "screen/host/fanout.h"
#include "screen/host/host.h"
#include "screen/relay/candidates.h"

namespace bench::screen_host {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

// Frame rate used by pump for both its period and its frame count; at 30 fps each period is about
// 33.3 ms.
constexpr double kFps = 30;
constexpr std::size_t kFrameBytes = 25000;

inline identity::Identity new_identity() { return std::move(identity::generate_identity_pkcs8()->network); }

// CPU time used so far by thread `t`, in seconds, read from that thread's own CPU clock; callers
// subtract two readings, so 12.5 s then 14.0 s means 1.5 s of work in between.
inline double thread_cpu(std::thread& t) {
  clockid_t id{};
  pthread_getcpuclockid(t.native_handle(), &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The host of share "s1" with a fixed token, letting every viewer in as "Bea".
struct Host {
  // Declared first, so its io thread is running before the host is started on it and is stopped
  // only after every later member has been destroyed.
  bench::Runner r;
  std::shared_ptr<screen::host::Host> host;
  std::shared_ptr<screen::host::HostEvents> events;
  std::vector<std::uint8_t> token = std::vector<std::uint8_t>(32, 7);
  std::string token_text = base::base64_encode(token, base::Base64::standard);

  Host() {
    // Grants every permission request, whatever string it is given, and names the viewer "Bea".
    screen::host::PermissionCheck allow = [](const std::string&) -> base::Result<std::string> { return "Bea"; };
    auto config = screen::host::default_config("s1", token, "Ana");
    config.bind = {asio::ip::make_address("127.0.0.1"), 0};
    // start runs on the Runner's io thread, and the future blocks this thread until it has
    // returned.
    auto started = asio::post(r.io, asio::use_future([&] {
                     return screen::host::start(r.io.get_executor(), new_identity(), config, allow);
                   })).get();
    // A failed start ends the whole process, with the error on stderr.
    if (!started) {
      std::fprintf(stderr, "host: %s\n", started.error().display().c_str());
      std::exit(1);
    }
    host = std::move(started->host);
    events = std::make_shared<screen::host::HostEvents>(std::move(started->events));
  }
  ~Host() {
    // The host is released on its own io thread; the 300 ms sleep follows before the Runner member
    // stops that thread.
    asio::post(r.io, asio::use_future([&] { host.reset(); })).get();
    std::this_thread::sleep_for(300ms);
  }
  udp::endpoint addr() const { return {asio::ip::make_address("127.0.0.1"), screen::host::port(*host)}; }
  std::string device() const { return screen::relay::hex_lower(host->identity.public_key); }
  std::size_t viewers() const { return screen::host::viewers(*host).size(); }
  // Polls every 5 ms with no timeout, so it waits for as long as the count differs from `n`,
  // whether it is below or above it.
  void wait_viewers(std::size_t n) const {
    while (viewers() != n) std::this_thread::sleep_for(5ms);
  }
  // Frames at `fps` for `seconds` from this thread.
  void pump(double seconds) {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kFps));
    // The count is truncated: 2.5 s at 30 fps gives 75 frames.
    const auto frames = static_cast<std::uint64_t>(seconds * kFps);
    auto next = Clock::now();
    for (std::uint64_t seq = 1; seq <= frames; ++seq) {
      // Capture time is 0, a frame is a key frame when (seq - 1) % 60 is 0 (seq 1, 61, 121, ...),
      // and all 25000 payload bytes hold seq's low byte.
      screen::host::broadcast_frame(*host, {seq, 0, (seq - 1) % 60 == 0, 1920, 1080},
                                    base::Bytes(kFrameBytes, static_cast<std::uint8_t>(seq)));
      // Deadlines advance from the start, not from each wake-up, so a slow broadcast is made up by
      // shorter sleeps instead of delaying every later frame.
      next += period;
      std::this_thread::sleep_until(next);
    }
  }
};

}  // namespace bench::screen_host
