// Setting up the internet path of a call or screen share: the relay connection and the device's
// candidate set, got at the same time.
//
// Gathering takes the first four STUN server texts, resolves them all at once (2 s each), keeps
// one address per IP in the order the resolutions finished, probes them all at once and turns
// the answers into the reflexive candidates (distinct texts, at most 8) and the NAT type:
// "unknown" under two answers, "cone" when all saw one address, "symmetric" otherwise.
// Nothing of it fails: servers that do not resolve or answer contribute nothing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "net/identity/identity.h"
#include "net/internet/relays.h"
#include "net/proto/relay_msg.h"
#include "net/signal/signal.h"
#include "net/stun/probe.h"

namespace internet {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxStunServers = 4;
inline constexpr std::size_t kMaxSrflx = 8;
inline constexpr auto kResolveLimit = std::chrono::seconds(2);

struct InternetConfig {
  std::vector<RelayServer> relays;
  std::vector<std::string> stun;  // "host:port" texts
  bool force_relay = false;       // no gathering: nat "" and no STUN traffic
};

// "host:port" (an IPv6 host in brackets) to its first IPv4 address; nothing when the text has
// no such form, the name does not resolve within 2 s, or it has IPv6 addresses only.
asio::awaitable<std::optional<stun::Endpoint>> resolve_v4(std::string text);

struct ProbeResult {
  stun::Endpoint server;
  base::Result<stun::Endpoint> mapped;
};

// One result per server, in the list's order; the probes run concurrently.
asio::awaitable<std::vector<ProbeResult>> probe_stun(stun::Port& port, std::vector<stun::Endpoint> servers);

// ip:port, an IPv6 address in brackets.
std::string endpoint_text(const stun::Endpoint& ep);

asio::awaitable<proto::Cands> gather_candidates(stun::Port& port, std::vector<std::string> stun);

struct Connected {
  base::Result<relay_signal::Signal> signal;
  proto::Cands cands;
};

// The relay connection (its error in `signal`) and the candidates, both driven to their end.
asio::awaitable<Connected> connect(const RelayServer& relay, const identity::Identity& id,
                                   stun::Port& port, std::shared_ptr<relay_signal::DataSink> sink,
                                   const InternetConfig& config);

}  // namespace internet
