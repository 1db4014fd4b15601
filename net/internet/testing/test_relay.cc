#include "net/internet/testing/test_relay.h"

#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "net/signal/mux_sink.h"

extern char** environ;

namespace internet::testing {

namespace asio = boost::asio;

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(10);

base::Error setup_error(std::string text) { return base::Error(std::move(text), base::ErrorKind::io); }

}  // namespace

std::string key_digest(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(key.data(), key.size(), d.data());
  return base::hex_encode(d);
}

base::Result<std::unique_ptr<TestRelay>> TestRelay::start(std::string program) {
  if (program.empty()) {
    const char* bin = std::getenv("VOKRA_BIN");
    program = std::string(bin ? bin : "build/bin") + "/test-relay";
  }
  int in[2], out[2];
  if (::pipe(in) != 0) return base::fail(setup_error("pipe"));
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::fail(setup_error("pipe"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const char* argv[] = {program.c_str(), nullptr};
  std::unique_ptr<TestRelay> r(new TestRelay);
  const int rc = posix_spawn(&r->pid_, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  r->in_ = in[1];
  if (rc != 0) {
    r->pid_ = -1;
    ::close(out[0]);
    return base::fail(setup_error("cannot start " + program));
  }
  FILE* f = ::fdopen(out[0], "r");
  char line[512] = {};
  if (!f || !std::fgets(line, sizeof line, f)) {
    if (f) std::fclose(f);
    return base::fail(setup_error("test-relay printed nothing"));
  }
  unsigned port = 0;
  char pin[65] = {};
  if (std::sscanf(line, "{\"port\":%u,\"pin\":\"%64[0-9a-f]\"}", &port, pin) != 2 || port == 0 ||
      port > 65535) {
    std::fclose(f);
    return base::fail(setup_error(std::string("test-relay said: ") + line));
  }
  r->port_ = static_cast<std::uint16_t>(port);
  r->pin_ = pin;
  r->drain_ = std::thread([f] {
    char buf[4096];
    while (std::fread(buf, 1, sizeof buf, f) > 0) {
    }
    std::fclose(f);
  });
  return r;
}

TestRelay::~TestRelay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (drain_.joinable()) drain_.join();
}

std::string TestRelay::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/marvoth/v1"; }

void TestRelay::command(const std::string& line) {
  const std::string l = line + "\n";
  (void)!::write(in_, l.data(), l.size());
}

namespace {

asio::awaitable<base::Result<relay_signal::Signal>> join(const TestRelay& relay, const identity::Identity& id,
                                                         std::shared_ptr<mux::Mux> m, proto::RelayRole role,
                                                         std::vector<std::string> allow) {
  auto pin = proto::parse_key_hex(relay.pin());
  if (!pin) co_return base::fail(setup_error("bad pin " + relay.pin()));
  auto sig = co_await relay_signal::connect_relay(relay.url(), *pin, id, relay_signal::mux_sink(m));
  if (!sig) co_return base::fail(std::move(sig).error());
  const proto::ToRelay hello{proto::ToRelay::Hello{role, proto::kRelayVersion, {}, std::move(allow)}};
  if (auto sent = co_await sig->send(hello); !sent) co_return base::fail(std::move(sent).error());
  auto welcome = co_await relay_signal::await_answer(*sig, kAnswerWait);
  if (!welcome) co_return base::fail(std::move(welcome).error());
  if (!std::holds_alternative<proto::FromRelay::Welcome>(welcome->msg)) {
    co_return base::fail(setup_error("not a welcome: " + welcome->serialize()));
  }
  co_return std::move(*sig);
}

}  // namespace

asio::awaitable<base::Result<Meeting>> meet(const TestRelay& relay, const identity::Identity& host_id,
                                            std::shared_ptr<mux::Mux> host_mux,
                                            const identity::Identity& viewer_id,
                                            std::shared_ptr<mux::Mux> viewer_mux) {
  // Arguments are named locals: GCC 12 mishandles temporaries built inside a co_await.
  std::vector<std::string> allow{key_digest(viewer_id.public_key)};
  auto host = co_await join(relay, host_id, host_mux, proto::RelayRole::host, std::move(allow));
  if (!host) co_return base::fail(std::move(host).error());
  std::vector<std::string> none;
  auto viewer = co_await join(relay, viewer_id, viewer_mux, proto::RelayRole::viewer, std::move(none));
  if (!viewer) co_return base::fail(std::move(viewer).error());
  const proto::ToRelay ask{proto::ToRelay::Connect{1, base::hex_encode(host_id.public_key), {}}};
  if (auto sent = co_await viewer->send(ask); !sent) co_return base::fail(std::move(sent).error());
  auto peer = co_await relay_signal::await_answer(*viewer, kAnswerWait);
  if (!peer) co_return base::fail(std::move(peer).error());
  auto incoming = co_await relay_signal::await_answer(*host, kAnswerWait);
  if (!incoming) co_return base::fail(std::move(incoming).error());
  const auto* p = std::get_if<proto::FromRelay::Peer>(&peer->msg);
  const auto* in = std::get_if<proto::FromRelay::Incoming>(&incoming->msg);
  if (!p || !in) co_return base::fail(setup_error("no meeting: " + peer->serialize() + " " + incoming->serialize()));
  MeetingSide h{std::move(*host), in->chan, {}};
  MeetingSide v{std::move(*viewer), p->chan, {}};
  Meeting m{std::move(h), std::move(v)};
  m.host.peer = host_mux->relay_addr(m.host.chan, m.host.signal.data_sender());
  m.viewer.peer = viewer_mux->relay_addr(m.viewer.chan, m.viewer.signal.data_sender());
  co_return std::move(m);
}

}  // namespace internet::testing
