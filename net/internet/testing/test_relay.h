// Test and benchmark fixtures around build/bin/test-relay: the process itself, and the two
// sides of a meeting through it (a host that allows a viewer, the viewer that asks for it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "net/identity/identity.h"
#include "net/mux/mux.h"
#include "net/internet/testing/child.h"
#include "net/signal/signal.h"

namespace internet::testing {

// A test-relay process (on 127.0.0.1 unless `args` says --listen) with a fresh key. Its log is
// read and thrown away (a relay whose stdout fills stops), or kept when asked. Ended at
// destruction.
class TestRelay {
 public:
  struct Options {
    std::string program;             // empty: $VOKRA_BIN/test-relay
    std::vector<std::string> args;   // "--fault", "silent", ...
    bool keep_log = false;
  };
  // `program`: empty means $VOKRA_BIN/test-relay, else the build's own.
  static base::Result<std::unique_ptr<TestRelay>> start(std::string program = {});
  static base::Result<std::unique_ptr<TestRelay>> start(Options options);
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& pin() const { return pin_; }
  std::string url() const;  // ws://HOST:P/marvoth/v1
  // URL@PIN, as a relay setting names it.
  std::string setting() const { return url() + "@" + pin_; }
  // A line to the relay's stdin ("send S JSON", "close S"...).
  void command(const std::string& line);
  // The kept log lines, and a wait for one holding `text`.
  std::vector<std::string> log() const { return child_->lines(); }
  std::string wait_log(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  TestRelay() = default;
  std::unique_ptr<Child> child_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  std::string pin_;
};

// One side of a meeting: the relay connection, and the relay's channel as seen from this side.
struct MeetingSide {
  relay_signal::Signal signal;
  std::uint64_t chan = 0;
  boost::asio::ip::udp::endpoint peer;  // the synthetic address of the other side on `mux`
};

struct Meeting {
  MeetingSide host, viewer;
};

// Connects both sides (each delivering into its own Mux), says hello, asks for the host as the
// viewer and routes the channel in both Muxes. Fails with the first error or unexpected answer.
boost::asio::awaitable<base::Result<Meeting>> meet(const TestRelay& relay,
                                                   const identity::Identity& host_id,
                                                   std::shared_ptr<mux::Mux> host_mux,
                                                   const identity::Identity& viewer_id,
                                                   std::shared_ptr<mux::Mux> viewer_mux);

// The viewer's half alone, towards a host registered by someone else: hello, the request for
// `host_key`, and the channel routed in `viewer_mux`.
boost::asio::awaitable<base::Result<MeetingSide>> meet_as_viewer(const TestRelay& relay,
                                                                 crypto::PublicKey host_key,
                                                                 const identity::Identity& viewer_id,
                                                                 std::shared_ptr<mux::Mux> viewer_mux);

// The hex SHA-256 of a key, as a host's allow list holds it.
std::string key_digest(std::span<const std::uint8_t> key);

}  // namespace internet::testing
