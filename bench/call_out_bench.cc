// call_out_bench: the call engine's output paths against their bare counterparts, one run.
//   Records: 30 video records/s of 40 KB and 50 audio records/s for 3 s through call::out's
//   queues and their writer into a drained pipe, against bare Output::write_record of the same
//   records on the producing thread; process CPU time of each (goal ≤ 1.2×).
//   Tiles: 4 tiles of 640×360 at 30 fps for 3 s published to a loopback client of the tile
//   socket, against a bare Beast binary write of the same buffers on a second connection; p99
//   publish-to-receive of each (goal ≤ 1.5×; recorded, expected ≤ 20 ms).
// Recorded only: the audio thread's CPU per second with the fake microphone, sending on.
#include <algorithm>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/figures.h"
#include "screen-helper/call/audio.h"
#include "screen-helper/call/out.h"
#include "screen-helper/call/ws.h"
#include "screen-helper/pipe/clock.h"
#include "screen-helper/testing/ws_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

double cpu_seconds(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A pipe whose reader drains everything on its own thread.
struct DrainedPipe {
  int fds[2];
  std::thread reader;
  DrainedPipe() {
    if (::pipe(fds) != 0) std::abort();
    reader = std::thread([fd = fds[0]] {
      std::vector<char> buf(1 << 16);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
  }
};

// 3 s of the record mix, paced; `send` takes each record.
template <class Send>
void record_mix(Send send) {
  const auto start = Clock::now();
  const std::vector<std::uint8_t> video(40 * 1024, 7), audio(80, 3);
  for (int tick = 0; tick < 300; ++tick) {  // 10 ms ticks
    if (tick % 2 == 0) send(3, audio);
    if (tick % 10 == 0) send(3, audio);  // 50 a second in all
    if (tick % 10 == 0 || tick % 10 == 3 || tick % 10 == 6) send(1, video);  // 30 a second
    std::this_thread::sleep_until(start + (tick + 1) * 10ms);
  }
}

// The queued path against bare writes, taking turns three times and keeping each one's best
// run, so that a busy moment of the machine does not decide the ratio: the figures are a few
// milliseconds of CPU over 3 s.
void bench_records() {
  // As in the engine, the queues, their writer and here the pipe stay until the process ends.
  static auto* queued_pipe = new DrainedPipe;
  static auto* queued_out = new helper_pipe::Output(queued_pipe->fds[1]);
  static auto* queues = new call::out::OutQueues(*queued_out);
  std::thread([] {
    while (queues->write_next()) {
    }
  }).detach();
  const auto run_queued = [] {
    const double before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    record_mix([&](std::uint8_t kind, const std::vector<std::uint8_t>& p) {
      queues->send(kind, p, kind != 1);
    });
    std::this_thread::sleep_for(50ms);
    return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - before;
  };
  const auto run_bare = [] {
    DrainedPipe pipe;
    helper_pipe::Output out(pipe.fds[1]);
    const double before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    record_mix([&](std::uint8_t kind, const std::vector<std::uint8_t>& p) {
      std::vector<std::uint8_t> copy = p;  // the queued path moves an owned payload in too
      (void)out.write_record(kind, {helper_pipe::Bytes(copy)});
    });
    std::this_thread::sleep_for(50ms);
    return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - before;
  };
  double queued = 1e9, bare = 1e9;
  for (int round = 0; round < 3; ++round) {
    queued = std::min(queued, run_queued());
    bare = std::min(bare, run_bare());
  }
  std::printf("records: queued %.1f ms CPU, bare %.1f ms CPU, ratio %.2f (goal <= 1.2)\n",
              queued * 1e3, bare * 1e3, queued / bare);
}

std::uint64_t now_us() { return helper_pipe::now_us(); }

// Publish times travel in the picture's first 8 bytes.
call::ws::TilePicture stamped_picture(std::uint64_t t) {
  call::ws::TilePicture p{std::vector<std::uint8_t>(640 * 360 * 3 / 2, 1), 640, 360};
  std::memcpy(p.bytes.data(), &t, 8);
  return p;
}

template <class Publish, class Read>
double tile_p99(Publish publish, Read read) {
  std::vector<double> delays;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto bytes = read();
      if (bytes.size() < 15) continue;
      std::uint64_t t;
      std::memcpy(&t, bytes.data() + 7, 8);
      delays.push_back(double(now_us() - t) / 1000.0);
    }
  });
  const auto start = Clock::now();
  for (int frame = 0; frame < 90; ++frame) {
    for (std::uint16_t tile = 1; tile <= 4; ++tile) publish(tile, stamped_picture(now_us()));
    std::this_thread::sleep_until(start + (frame + 1) * 33333us);
  }
  std::this_thread::sleep_for(200ms);
  done = true;
  publish(1, stamped_picture(now_us()));  // lets the reader see `done`
  reader.join();
  return bench::percentile(delays, 0.99);
}

void bench_tiles() {
  auto server = call::ws::start();
  if (!server) std::abort();
  helper_testing::WsClient client(call::ws::url(**server));
  if (!client.connect()) std::abort();
  while (!call::ws::active(**server)) std::this_thread::sleep_for(5ms);
  const double ours = tile_p99(
      [&](std::uint16_t tile, call::ws::TilePicture p) { call::ws::publish_tile(**server, tile, std::move(p)); },
      [&] {
        auto m = client.read(1000ms);
        return m ? m->bytes : std::vector<std::uint8_t>{};
      });

  // The bare path: one Beast server stream written on the publishing thread.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  helper_testing::WsClient bare_client("ws://127.0.0.1:" +
                                       std::to_string(acceptor.local_endpoint().port()) + "/");
  std::thread connector([&] { bare_client.connect(); });
  beast::websocket::stream<tcp::socket> ws(acceptor.accept());
  ws.accept();
  connector.join();
  ws.binary(true);
  ws.auto_fragment(false);
  const double bare = tile_p99(
      [&](std::uint16_t tile, call::ws::TilePicture p) {
        std::vector<std::uint8_t> m = {1, 0, std::uint8_t(tile), 2, 128, 1, 104};
        m.insert(m.end(), p.bytes.begin(), p.bytes.end());
        beast::error_code ec;
        ws.write(asio::buffer(m), ec);
      },
      [&] {
        auto m = bare_client.read(1000ms);
        return m ? m->bytes : std::vector<std::uint8_t>{};
      });
  std::printf("tiles: p99 publish-to-receive %.2f ms, bare %.2f ms, ratio %.2f (goal <= 1.5)\n",
              ours, bare, ours / bare);
}

void bench_audio_thread() {
  auto shared = std::make_shared<call::CallShared>();
  call::audio::AudioEnv env = call::audio::AudioEnv::process();
  env.send_event = [](const json::Value&) {};
  env.send_audio = [](std::vector<std::uint8_t>) { return true; };
  double cpu = 0;
  std::thread audio([&] {
    auto engine = call::audio::make_engine({shared, std::nullopt, std::nullopt, true, false, true},
                                           env);
    call::audio::handle(engine, call::audio_msg::Send{true});
    const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(4ms);
      call::audio::tick(engine);
    }
    cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
  });
  audio.join();
  std::printf("audio thread: %.1f ms CPU per second (recorded only)\n", cpu / 3 * 1e3);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double load[3] = {};
  if (getloadavg(load, 3) > 0) std::printf("load average %.2f\n", load[0]);
  bench_records();
  bench_tiles();
  bench_audio_thread();
  return 0;
}
