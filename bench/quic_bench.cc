// QUIC throughput and set-up: 64 MiB on one bidirectional stream over loopback, through a plain
// UDP socket, through a Mux (with and without loss counting) and through a relay shim between
// two Muxes; and the median dial against the median of bare in-process TLS 1.3 handshakes.
// Each end runs on its own thread; received bytes are discarded. One run each.
//
// BM_Bulk32MiB sets 32 MiB on one stream over a plain UDP socket against ngtcp2's own example
// peers in the same run (gtlsclient fetching a 32 MiB file from gtlsserver, both from Debian's
// ngtcp2-client and ngtcp2-server), alternating, best of five each. Ours is timed from the dial
// to the last byte, theirs from the client's start to its exit. Target: ratio >= 1.0.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <fcntl.h>
#include <gnutls/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/runner.h"
#include "net/identity/generate.h"
#include "net/mux/mux.h"
#include "net/quic/udp_socket.h"
#include "net/transport/transport.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measures QUIC over loopback in two ways: bulk throughput along several socket paths, and
// connection setup time. It also runs ngtcp2's example programs as an external throughput
// baseline, and bare GnuTLS handshakes as a setup baseline. transfer_seconds builds a server and a
// client endpoint for the chosen Path, each on its own Runner. It wires a relay pair when that
// path is chosen, then streams `total` bytes and times them. The identities are made once in ids()
// and shared by every benchmark. NgtcpPeers spawns and reaps the external processes, and the
// medians and percentiles of repeated dials or handshakes feed manual iteration times.
constexpr std::size_t kTotal = 64u << 20;
const udp::endpoint kLoopback{asio::ip::make_address("127.0.0.1"), 0};

struct Ids {
  identity::Identity server = std::move(identity::generate_identity_pkcs8()->network);
  identity::Identity client = std::move(identity::generate_identity_pkcs8()->network);
};
Ids& ids() {
  static Ids i;
  return i;
}

// The enumerators are cast from benchmark arguments 0 to 3, so their order must match the ArgName
// label.
enum class Path { udp, mux_counting, mux_plain, relay_shim };

using bench::Runner;

std::shared_ptr<quic::Endpoint> endpoint(asio::io_context& io, Path p,
                                         std::optional<quic::ServerConfig> cfg,
                                         std::shared_ptr<mux::Mux>* mux_out = nullptr) {
  // The udp path binds a plain socket. Every other path binds a Mux and, when asked, hands it back
  // through mux_out.
  if (p == Path::udp) {
    return quic::Endpoint::create(io.get_executor(), *quic::UdpSocket::bind(io.get_executor(), kLoopback),
                                  std::move(cfg));
  }
  auto m = *mux::Mux::bind(io.get_executor(), kLoopback);
  if (mux_out) *mux_out = m;
  if (p == Path::mux_plain) return quic::Endpoint::create(io.get_executor(), m, std::move(cfg));
  // mux_counting and relay_shim both go through transport::make_endpoint. Only mux_plain creates
  // the endpoint on the Mux directly.
  return *transport::make_endpoint(m, std::move(cfg));
}

// Moves each relayed item into the other Mux on that item's channel. The weak pointer means a Mux
// that is already gone just drops the item. The loop ends when receive yields nothing.
asio::awaitable<void> shim(mux::RelayReceiver from, std::weak_ptr<mux::Mux> to) {
  while (auto item = co_await from.receive()) {
    if (auto m = to.lock()) m->deliver(item->channel, item->bytes);
  }
}

double transfer_seconds(Path p, std::size_t total = kTotal, bool with_dial = false) {
  Runner server_thread, client_thread;
  auto scfg = transport::server_config(ids().server, "vokra/1", {}, {6s}, {32, 65536, 33554432});
  std::shared_ptr<mux::Mux> ms, mc;
  auto srv = endpoint(server_thread.io, p, *scfg, &ms);
  auto cli = endpoint(client_thread.io, p, std::nullopt, &mc);
  cli->set_default_client_config(*transport::client_config(ids().client, "vokra/1", {}, {6s}));
  udp::endpoint target = srv->local_endpoint();
  // Two relay queues are crossed by the shims. The client dials its own Mux's relay address, and
  // what that queue receives is delivered into the server's Mux, and the other way round.
  if (p == Path::relay_shim) {
    auto [sc, rc] = mux::relay_queue(client_thread.io.get_executor());
    auto [ss, rs] = mux::relay_queue(server_thread.io.get_executor());
    target = mc->relay_addr(1, sc);
    ms->relay_addr(1, ss);
    asio::co_spawn(client_thread.io, shim(std::move(rc), ms), asio::detached);
    asio::co_spawn(server_thread.io, shim(std::move(rs), mc), asio::detached);
  }
  auto served = asio::co_spawn(
      server_thread.io,
      [srv]() -> asio::awaitable<void> {
        // The server takes one incoming dial, one connection and one bidirectional stream. Any
        // failure there is left unchecked.
        auto in = co_await srv->accept();
        auto c = co_await in->accept();
        auto s = co_await (*c)->accept_bi();
        std::vector<std::uint8_t> buf(1 << 16);
        for (;;) {
          // The server reads into a 64 KiB buffer and discards it. It stops on error or on a read
          // of 0 bytes.
          auto n = co_await s->recv.read_some(buf);
          if (!n || *n == 0) break;
        }
        (void)co_await s->send.finish();
        // The server waits for the client's close, so the connection stays open until the client
        // has read the finish.
        co_await (*c)->closed();
      },
      asio::use_future);
  auto sent = asio::co_spawn(
      client_thread.io,
      [cli, target, total, with_dial]() -> asio::awaitable<double> {
        const auto dialled = Clock::now();
        auto c = co_await transport::connect(*cli, target);
        if (!c) co_return -1;
        auto s = co_await c->connection->open_bi();
        std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
        // With with_dial the time includes connect and open_bi. Otherwise it starts just before
        // the first write.
        const auto start = with_dial ? dialled : Clock::now();
        // Writes 1 MiB chunks, for example 64 of them for 64 MiB. Any failed write returns -1.
        for (std::size_t done = 0; done < total; done += chunk.size()) {
          if (!co_await s->send.write(chunk)) co_return -1;
        }
        (void)co_await s->send.finish();
        (void)co_await s->recv.read_to_end(0);  // the server finishes once it has read all
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        c->connection->close(0, "done");
        co_return secs;
      },
      asio::use_future);
  const double secs = sent.get();
  // The wait for the server is bounded at 5 s, so a server that never finishes cannot hang the
  // run.
  served.wait_for(5s);
  return secs;
}

void BM_Stream64MiB(benchmark::State& state) {
  const auto p = static_cast<Path>(state.range(0));
  for (auto _ : state) {
    const double secs = transfer_seconds(p);
    state.SetIterationTime(secs);
    // MiB/s assumes the 64 MiB default; for example, 0.5 s gives 128 MiB/s.
    state.counters["MiB/s"] = secs > 0 ? 64.0 / secs : 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * state.iterations());
}
BENCHMARK(BM_Stream64MiB)
    ->ArgName("path(0=udp,1=mux+loss,2=mux,3=relay)")
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ngtcp2's example peers on a free loopback port, with an Ed25519 certificate of their own and
// a 32 MiB file to serve.
class NgtcpPeers {
 public:
  // Any failure leaves server_ at -1, so ready() reports false and the benchmark is skipped.
  NgtcpPeers() {
    char tmpl[] = "/tmp/vokra-quic-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/www");
    {
      std::ofstream f(dir_ + "/www/bulk", std::ios::binary);
      const std::string piece(1 << 20, '\x5a');
      // Writes 32 pieces of 1 MiB, matching the 32 << 20 size that fetch checks.
      for (int i = 0; i < 32; ++i) f << piece;
    }
    const std::string key = dir_ + "/key.pem", crt = dir_ + "/crt.pem";
    if (run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}, true) != 0 ||
        run({"openssl", "req", "-new", "-x509", "-key", key, "-subj", "/CN=bench", "-days", "1",
             "-out", crt},
            true) != 0) {
      return;
    }
    // The port is chosen here and passed to the server on its command line.
    port_ = free_port();
    server_ = spawn({"/usr/sbin/gtlsserver", "-q", "-d", dir_ + "/www", "127.0.0.1",
                     std::to_string(port_), key, crt},
                    true);
    // A fixed pause gives the server time to start listening before the first fetch.
    std::this_thread::sleep_for(500ms);
  }
  ~NgtcpPeers() {
    // SIGTERM is followed by waitpid, so the server is reaped before its directory is removed.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ready() const { return server_ > 0; }

  // Seconds for gtlsclient to fetch the file, -1 when it fails; `check` saves the file once and
  // compares its size.
  double fetch(bool check) {
    const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/bulk";
    std::vector<std::string> args = {"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close"};
    // Only the checked fetch saves the file into dir_. The timed fetches leave out the download
    // option.
    if (check) args.push_back("--download=" + dir_);
    for (auto a : {std::string("127.0.0.1"), std::to_string(port_), url}) args.push_back(a);
    // The time includes starting the client process, as the benchmark's description of the other
    // side says.
    const auto start = Clock::now();
    if (run(args, true) != 0) return -1;
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (check) {
      std::error_code ec;
      if (std::filesystem::file_size(dir_ + "/bulk", ec) != (32u << 20)) return -1;
    }
    return secs;
  }

 private:
  static int free_port() {
    asio::io_context io;
    // Binding to port 0 yields a free port. The socket closes on return, which releases that port
    // for the server.
    udp::socket s(io, kLoopback);
    return s.local_endpoint().port();
  }
  static pid_t spawn(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    // The argv pointers point into `args`, which outlives the spawn.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]. A failed spawn gives -1.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  static int run(const std::vector<std::string>& args, bool quiet) {
    const pid_t pid = spawn(args, quiet);
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal counts as -1, as does a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  int port_ = 0;
  pid_t server_ = -1;
};

void BM_Bulk32MiB(benchmark::State& state) {
  NgtcpPeers peers;
  // One checked fetch must succeed before any timing, or the benchmark is skipped.
  if (!peers.ready() || peers.fetch(true) < 0) {
    state.SkipWithError("gtlsserver and gtlsclient (ngtcp2-server, ngtcp2-client) are needed");
    return;
  }
  for (auto _ : state) {
    double ours = 1e9, theirs = 1e9;
    // Five rounds alternate our transfer, dial included, with theirs, keeping the best of each.
    // For example, ours at 0.20 s against theirs at 0.25 s gives a ratio of 1.25 and 160 MiB/s.
    for (int round = 0; round < 5; ++round) {
      const double a = transfer_seconds(Path::udp, 32u << 20, true);
      const double b = peers.fetch(false);
      if (a > 0) ours = std::min(ours, a);
      if (b > 0) theirs = std::min(theirs, b);
    }
    state.SetIterationTime(ours);
    state.counters["MiB/s"] = 32.0 / ours;
    state.counters["ngtcp2_MiB/s"] = 32.0 / theirs;
    state.counters["ratio"] = theirs / ours;
  }
}
BENCHMARK(BM_Bulk32MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even size this takes the upper middle; with 200 times it is index 100.
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // The index is truncated: 0.99 × 199 = 197.01, so p99 of 200 times is element 197.
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

void BM_Connect(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration gets fresh runners and endpoints, so no state is kept between iterations.
    Runner server_thread, client_thread;
    auto scfg = transport::server_config(ids().server, "vokra/1", {}, {6s}, {32, 65536, 65536});
    auto srv = endpoint(server_thread.io, Path::udp, *scfg);
    auto cli = *transport::client_endpoint(client_thread.io.get_executor(), ids().client, kLoopback,
                                           "vokra/1", {}, {6s});
    asio::co_spawn(server_thread.io,
                   [srv]() -> asio::awaitable<void> {
                     for (;;) {
                       auto in = co_await srv->accept();
                       if (!in) co_return;
                       // Each incoming dial gets its own detached coroutine that finishes the
                       // handshake and waits for the close. The accept loop is never held up by
                       // one connection.
                       asio::co_spawn(co_await asio::this_coro::executor,
                                      [](quic::Incoming in) -> asio::awaitable<void> {
                                        auto c = co_await in.accept();
                                        if (c) co_await (*c)->closed();
                                      }(std::move(*in)),
                                      asio::detached);
                     }
                   },
                   asio::detached);
    auto times = asio::co_spawn(
                     client_thread.io,
                     [cli, to = srv->local_endpoint()]() -> asio::awaitable<std::vector<double>> {
                       std::vector<double> t;
                       // The 200 dials run one after another. A failed dial is still timed, and
                       // only successful ones are closed.
                       for (int i = 0; i < 200; ++i) {
                         const auto start = Clock::now();
                         auto c = co_await transport::connect(*cli, to);
                         t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                         if (c) c->connection->close(0, "");
                       }
                       co_return t;
                     },
                     asio::use_future)
                     .get();
    // The iteration time is the median dial in seconds, converted from microseconds.
    state.SetIterationTime(median(times) / 1e6);
    state.counters["p50_us"] = median(times);
    state.counters["p99_us"] = percentile(times, 0.99);
    srv->close(0, "");
  }
}
BENCHMARK(BM_Connect)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The baseline: bare GnuTLS TLS 1.3 handshakes of the same identities over a socketpair.
int accept_any(gnutls_session_t) { return 0; }

// Loads the identity's DER certificate and PKCS#8 key into GnuTLS credentials. The verify callback
// returns 0, so the peers' certificates are accepted.
gnutls_certificate_credentials_t creds(const identity::Identity& id) {
  gnutls_certificate_credentials_t c;
  gnutls_certificate_allocate_credentials(&c);
  gnutls_datum_t cert{const_cast<unsigned char*>(id.cert_der.data()),
                      static_cast<unsigned>(id.cert_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(id.pkcs8->data()),
                     static_cast<unsigned>(id.pkcs8->size())};
  gnutls_certificate_set_x509_key_mem2(c, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                       GNUTLS_PKCS_PLAIN);
  gnutls_certificate_set_verify_function(c, accept_any);
  return c;
}

int handshake_one(gnutls_certificate_credentials_t cred, int fd, bool server) {
  gnutls_session_t s;
  gnutls_init(&s, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  // Uses the same priority string as the QUIC transport, so both handshakes negotiate under the
  // same settings.
  gnutls_priority_set_direct(s, std::string(quic::kTlsPriority).c_str(), nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  // The server requires a client certificate, so both identities are exchanged, as in the QUIC
  // dial.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  else gnutls_server_name_set(s, GNUTLS_NAME_DNS, "zelmar", 6);
  gnutls_transport_set_int(s, fd);
  int rc;
  // Retries while the error is non-fatal, and stops on success or on a fatal error.
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  gnutls_deinit(s);
  return rc;
}

void BM_TlsHandshakeBaseline(benchmark::State& state) {
  auto sc = creds(ids().server), cc = creds(ids().client);
  for (auto _ : state) {
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
      int fds[2];
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
      const auto start = Clock::now();
      // The server side runs on a new thread, so thread creation and join are inside the timed
      // span.
      std::thread server([&] { handshake_one(sc, fds[1], true); });
      handshake_one(cc, fds[0], false);
      server.join();
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      ::close(fds[0]);
      ::close(fds[1]);
    }
    state.SetIterationTime(median(times) / 1e6);
    state.counters["p50_us"] = median(times);
    state.counters["p99_us"] = percentile(times, 0.99);
  }
  // The credentials are freed only after every iteration, because each handshake reuses the same
  // two.
  gnutls_certificate_free_credentials(sc);
  gnutls_certificate_free_credentials(cc);
}
BENCHMARK(BM_TlsHandshakeBaseline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
