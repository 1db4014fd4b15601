// A viewing session's cost over its bare parts: the real screen host in-process sends 1080p
// frames at 30 fps and 6 Mbit/s (25000 bytes a frame) for 20 s (VOKRA_BENCH_SECONDS changes it)
// to two viewers at once, each on a runner thread of its own and each writing helper records
// into a pipe that a reader thread drains. One is the session: view::connect, report_task and
// view_writer. The other takes the link's packets itself and feeds the same records straight
// to view_writer. Two rounds of half the time, each viewer connecting first once. The figure is
// each side's CPU time (runner and writer threads) over the run, and their ratio. A plain
// program.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/screen/open_views.h"
#include "app/screen/view_pipes.h"
#include "app/screen/view_session.h"
#include "bench/screen_host.h"
#include "screen/view/link.h"

namespace {

using namespace bench::screen_host;

// The helper's side of the pipe: a thread that reads and drops, counting bytes.
struct Drain {
  int in = -1;
  int out = -1;
  std::atomic<std::uint64_t> bytes{0};
  std::thread t;
  Drain() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
    out = fds[0];
    in = fds[1];
    t = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0) break;
        bytes += static_cast<std::uint64_t>(n);
      }
      ::close(out);
    });
  }
  ~Drain() { t.join(); }
};

// One viewer: its runner, the writer thread on its input channel and the drain behind it.
struct Viewer {
  bench::Runner r;
  Drain drain;
  std::shared_ptr<base::sync::Channel<std::string>> frames =
      std::make_shared<base::sync::Channel<std::string>>(screen::kViewInputRecords);
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::thread writer{screen::view_writer, frames, drain.in, done};

  double cpu() { return thread_cpu(r.t) + thread_cpu(writer); }
  ~Viewer() {
    frames->close();
    writer.join();
  }
};

std::expected<screen::view::ViewLink, screen::view::ViewError> connect(Viewer& v, const Host& h) {
  auto req = screen::relay_request({h.addr()}, h.device(), "s1", h.token_text);
  req.app = "bench";
  return asio::co_spawn(v.r.io, [req, id = new_identity()]() -> asio::awaitable<
                                    std::expected<screen::view::ViewLink, screen::view::ViewError>> {
    co_return co_await screen::view::connect(co_await asio::this_coro::executor, id, req);
  }, asio::use_future).get();
}

// The records straight from the link's packets, without the session around them.
asio::awaitable<void> feed(screen::view::ViewLink link, std::shared_ptr<base::sync::Channel<std::string>> frames) {
  while (auto ev = co_await link.recv()) {
    if (const auto* p = std::get_if<screen::view::LinkEvent::Packet>(&ev->what)) {
      (void)frames->try_send(screen::frame_record(p->packet));
    }
  }
}

struct Round {
  double session_cpu = 0, direct_cpu = 0;
  std::uint64_t session_bytes = 0, direct_bytes = 0;
};

// One run of both viewers; the host's first viewer costs more than its second, so the rounds
// take turns at connecting first.
Round run_round(Host& h, bool session_first, double seconds) {
  Round out;
  Viewer session, direct;
  auto output = std::make_shared<base::sync::Channel<json::Value>>();
  auto a = session_first ? connect(session, h) : decltype(connect(session, h))();
  auto b = connect(direct, h);
  if (!session_first) a = connect(session, h);
  if (!a || !b) {
    std::fprintf(stderr, "a viewer could not join\n");
    std::exit(1);
  }
  auto direct_conn = b->conn;
  screen::ViewSession vs;
  vs.frames = session.frames;
  vs.link = std::move(*a);
  vs.msg = "bench";
  vs.output = output;
  vs.done = session.done;
  asio::co_spawn(session.r.io, screen::report_task(std::move(vs)), asio::detached);
  asio::co_spawn(direct.r.io, feed(std::move(*b), direct.frames), asio::detached);
  h.wait_viewers(2);
  std::this_thread::sleep_for(1s);  // the links' first pings pass
  const double s0 = session.cpu(), d0 = direct.cpu();
  const std::uint64_t sb0 = session.drain.bytes, db0 = direct.drain.bytes;
  h.pump(seconds);
  std::this_thread::sleep_for(500ms);
  out.session_cpu = session.cpu() - s0;
  out.direct_cpu = direct.cpu() - d0;
  out.session_bytes = session.drain.bytes - sb0;
  out.direct_bytes = direct.drain.bytes - db0;

  // The window closes: the session says bye and ends; the direct link's connection goes.
  json::Value closed = json::Value::object();
  closed.set("ev", "closed");
  output->try_send(std::move(closed));
  output->close();
  for (int i = 0; i < 500 && !session.frames->closed(); ++i) std::this_thread::sleep_for(10ms);
  asio::post(direct.r.io, asio::use_future([&] { direct_conn->close(0, ""); })).get();
  h.wait_viewers(0);
  return out;
}

}  // namespace

int main() {
  const char* s = std::getenv("VOKRA_BENCH_SECONDS");
  const double seconds = s ? std::atof(s) : 20.0;
  Host h;
  Round total;
  for (const bool session_first : {true, false}) {
    const Round r = run_round(h, session_first, seconds / 2);
    total.session_cpu += r.session_cpu;
    total.direct_cpu += r.direct_cpu;
    total.session_bytes += r.session_bytes;
    total.direct_bytes += r.direct_bytes;
  }
  const double ratio = total.direct_cpu > 0 ? total.session_cpu / total.direct_cpu : 0;
  std::printf("viewing session, %.0f s of %.0f fps x %zu bytes from the real host (two rounds)\n", seconds, kFps,
              kFrameBytes);
  std::printf("  CPU (runner + writer threads): session %.3f s, writer fed directly %.3f s, ratio %.2f "
              "(limit 1.20: %s)\n",
              total.session_cpu, total.direct_cpu, ratio, ratio <= 1.2 ? "within" : "over");
  std::printf("  bytes into the pipe: session %.1f MB, direct %.1f MB\n",
              static_cast<double>(total.session_bytes) / 1e6, static_cast<double>(total.direct_bytes) / 1e6);
  return 0;
}
