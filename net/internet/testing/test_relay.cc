/*
 * Runs the relay program as a Child and reads its port and pin from the first output line. meet
 * then drives the relay protocol for two identities. The host joins with an allow list holding the
 * viewer's key digest, and the viewer joins and asks to connect to the host's key. Each side's
 * answer supplies its channel number, which its Mux maps to a synthetic peer address for QUIC. The
 * host joins first, and its Incoming answer is read only after the viewer has its Peer answer.
 */
#include "net/internet/testing/test_relay.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "net/signal/mux_sink.h"

namespace internet::testing {

namespace asio = boost::asio;

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(10);

base::Error setup_error(std::string text) { return base::Error(std::move(text), base::ErrorKind::io); }

}  // namespace

// Lowercase hex of the SHA-256 of the key: 32 bytes give 64 digits, the form of the allow list
// entries.
std::string key_digest(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(key.data(), key.size(), d.data());
  return base::hex_encode(d);
}

base::Result<std::unique_ptr<TestRelay>> TestRelay::start(std::string program) {
  // Defaults: no extra arguments and no kept log.
  return start(Options{std::move(program), {}, false});
}

base::Result<std::unique_ptr<TestRelay>> TestRelay::start(Options options) {
  // An empty program name selects test-relay.
  auto child = Child::start(options.program.empty() ? "test-relay" : options.program, options.args,
                            options.keep_log);
  if (!child) return base::fail(std::move(child).error());
  unsigned port = 0;
  char pin[65] = {};
  const std::string& line = (*child)->first_line();
  // The line must match the pattern exactly, with a lowercase hex pin. %64[...] caps the pin at 64
  // characters, leaving the 65th byte as terminator. A port of 0 or over 65535 is rejected, and
  // returning here destroys the child, terminating it.
  if (std::sscanf(line.c_str(), "{\"port\":%u,\"pin\":\"%64[0-9a-f]\"}", &port, pin) != 2 || port == 0 ||
      port > 65535) {
    return base::fail(setup_error("test-relay said: " + line));
  }
  std::unique_ptr<TestRelay> r(new TestRelay);
  for (std::size_t i = 0; i + 1 < options.args.size(); ++i) {
    if (options.args[i] == "--listen") {
      const std::string& l = options.args[i + 1];
      r->host_ = l.substr(0, l.rfind(':'));
    }
  }
  r->child_ = std::move(*child);
  r->port_ = static_cast<std::uint16_t>(port);
  r->pin_ = pin;
  return r;
}

std::string TestRelay::url() const { return "ws://" + host_ + ":" + std::to_string(port_) + "/marvoth/v1"; }

void TestRelay::command(const std::string& line) { child_->write_line(line); }

// Only works when the log is kept; otherwise no lines exist and "" comes back after limit.
std::string TestRelay::wait_log(const std::string& text, std::chrono::milliseconds limit) const {
  return child_->wait_line([&](const std::string& l) { return l.find(text) != std::string::npos; }, limit);
}

namespace {

asio::awaitable<base::Result<relay_signal::Signal>> join(const TestRelay& relay, const identity::Identity& id,
                                                         std::shared_ptr<mux::Mux> m, proto::RelayRole role,
                                                         std::vector<std::string> allow) {
  // The pin text read from the first line is turned back into a key for the TLS check.
  auto pin = proto::parse_key_hex(relay.pin());
  if (!pin) co_return base::fail(setup_error("bad pin " + relay.pin()));
  // mux_sink(m) hands relay data for this side to its Mux.
  auto sig = co_await relay_signal::connect_relay(relay.url(), *pin, id, relay_signal::mux_sink(m));
  if (!sig) co_return base::fail(std::move(sig).error());
  // Hello carries the role, the protocol version and the allow list, which is empty for the
  // viewer.
  const proto::ToRelay hello{proto::ToRelay::Hello{role, proto::kRelayVersion, {}, std::move(allow)}};
  if (auto sent = co_await sig->send(hello); !sent) co_return base::fail(std::move(sent).error());
  // Every wait for an answer is bounded by kAnswerWait, 10 s.
  auto welcome = co_await relay_signal::await_answer(*sig, kAnswerWait);
  if (!welcome) co_return base::fail(std::move(welcome).error());
  // Any answer other than Welcome fails, quoting the serialized message.
  if (!std::holds_alternative<proto::FromRelay::Welcome>(welcome->msg)) {
    co_return base::fail(setup_error("not a welcome: " + welcome->serialize()));
  }
  co_return std::move(*sig);
}

}  // namespace

asio::awaitable<base::Result<MeetingSide>> meet_as_viewer(const TestRelay& relay, crypto::PublicKey host_key,
                                                          const identity::Identity& viewer_id,
                                                          std::shared_ptr<mux::Mux> viewer_mux) {
  std::vector<std::string> none;
  auto viewer = co_await join(relay, viewer_id, viewer_mux, proto::RelayRole::viewer, std::move(none));
  if (!viewer) co_return base::fail(std::move(viewer).error());
  // The host is addressed by its full key in hex, not by its digest.
  const proto::ToRelay ask{proto::ToRelay::Connect{1, base::hex_encode(host_key), {}}};
  if (auto sent = co_await viewer->send(ask); !sent) co_return base::fail(std::move(sent).error());
  auto peer = co_await relay_signal::await_answer(*viewer, kAnswerWait);
  if (!peer) co_return base::fail(std::move(peer).error());
  // Only a Peer answer carries the viewer's channel; anything else fails with the message text.
  const auto* p = std::get_if<proto::FromRelay::Peer>(&peer->msg);
  if (!p) co_return base::fail(setup_error("no meeting: " + peer->serialize()));
  MeetingSide v{std::move(*viewer), p->chan, {}};
  // relay_addr gives the synthetic address that QUIC dials for this channel.
  v.peer = viewer_mux->relay_addr(v.chan, v.signal.data_sender());
  co_return std::move(v);
}

asio::awaitable<base::Result<Meeting>> meet(const TestRelay& relay, const identity::Identity& host_id,
                                            std::shared_ptr<mux::Mux> host_mux,
                                            const identity::Identity& viewer_id,
                                            std::shared_ptr<mux::Mux> viewer_mux) {
  // Arguments are named locals: GCC 12 mishandles temporaries built inside a co_await.
  std::vector<std::string> allow{key_digest(viewer_id.public_key)};
  auto host = co_await join(relay, host_id, host_mux, proto::RelayRole::host, std::move(allow));
  if (!host) co_return base::fail(std::move(host).error());
  auto viewer = co_await meet_as_viewer(relay, host_id.public_key, viewer_id, viewer_mux);
  if (!viewer) co_return base::fail(std::move(viewer).error());
  // Read only after the viewer's Peer answer; the host expects Incoming with its own channel
  // number.
  auto incoming = co_await relay_signal::await_answer(*host, kAnswerWait);
  if (!incoming) co_return base::fail(std::move(incoming).error());
  const auto* in = std::get_if<proto::FromRelay::Incoming>(&incoming->msg);
  if (!in) co_return base::fail(setup_error("no meeting: " + incoming->serialize()));
  MeetingSide h{std::move(*host), in->chan, {}};
  Meeting m{std::move(h), std::move(*viewer)};
  // The host's synthetic address is made on the host Mux, so each Mux maps only its own side.
  m.host.peer = host_mux->relay_addr(m.host.chan, m.host.signal.data_sender());
  co_return std::move(m);
}

}  // namespace internet::testing
