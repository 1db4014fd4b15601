/*
 * Sets up the internet path: STUN server texts are resolved to IPv4 endpoints in parallel and
 * probed in parallel through one shared stun::Port. The mapped addresses become reflexive
 * candidate texts and a NAT guess. connect runs the relay signalling and this gathering side by
 * side. Data flows gather_candidates → resolve_v4 → de-duplication → probe_stun → endpoint_text →
 * proto::Cands. The Port is passed by reference into every coroutine, so it must outlive all their
 * awaits.
 */
#include "net/internet/internet.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/resolve/resolve.h"

namespace internet {
namespace {

using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_all;

}  // namespace

asio::awaitable<std::optional<stun::Endpoint>> resolve_v4(std::string text) {
  // rfind splits at the last colon, so a bracketed IPv6 host keeps its inner colons: "a.b:3478"
  // gives host "a.b" and digits "3478".
  const auto colon = text.rfind(':');
  // A colon at position 0 means an empty host, as in ":3478".
  if (colon == std::string::npos || colon == 0) co_return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  // The digits-only check and the 5-character cap keep stoul from seeing signs, spaces or values
  // it could throw on; "99999" passes here and is rejected at the 65535 check.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    co_return std::nullopt;
  }
  const unsigned long port = std::stoul(digits);
  if (port > 65535) co_return std::nullopt;
  // Brackets are stripped before lookup, but only an IPv4 result is ever returned.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto addrs = co_await resolve::lookup(host, kResolveLimit);
  if (!addrs) co_return std::nullopt;
  // The first IPv4 address in lookup order wins, and IPv6 entries are skipped.
  for (const auto& a : *addrs) {
    if (a.is_v4()) co_return stun::Endpoint(a, static_cast<std::uint16_t>(port));
  }
  co_return std::nullopt;
}

asio::awaitable<std::vector<ProbeResult>> probe_stun(stun::Port& port, std::vector<stun::Endpoint> servers) {
  std::vector<ProbeResult> out;
  // An empty list returns at once without spawning anything, so servers[0] below is only named
  // when an element exists.
  if (servers.empty()) co_return out;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, stun::probe(port, servers[0]), asio::deferred));
  std::vector<Op> ops;
  // With deferred, nothing starts here; the group's async_wait launches all probes together.
  for (const auto& s : servers) ops.push_back(asio::co_spawn(ex, stun::probe(port, s), asio::deferred));
  // wait_for_all lets every probe finish. errors and results are indexed by spawn position, not
  // completion order, so the output follows the servers order.
  auto [order, errors, results] =
      co_await make_parallel_group(std::move(ops)).async_wait(wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (errors[i]) {
      // A probe that throws still yields one entry, carrying a STUN net error, so no server is
      // lost from the output.
      out.push_back({servers[i], base::fail(base::Error("STUN", base::ErrorKind::net))});
    } else {
      out.push_back({servers[i], std::move(results[i])});
    }
  }
  co_return out;
}

std::string endpoint_text(const stun::Endpoint& ep) {
  const std::string port = std::to_string(ep.port());
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

asio::awaitable<proto::Cands> gather_candidates(stun::Port& port, std::vector<std::string> stun) {
  proto::Cands cands;
  cands.nat = "unknown";
  // Texts past the fourth are dropped, and the earlier ones are kept.
  if (stun.size() > kMaxStunServers) stun.resize(kMaxStunServers);
  std::vector<stun::Endpoint> probe_list;
  if (!stun.empty()) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, resolve_v4(stun[0]), asio::deferred));
    std::vector<Op> ops;
    for (const auto& s : stun) ops.push_back(asio::co_spawn(ex, resolve_v4(s), asio::deferred));
    auto [order, errors, results] =
        co_await make_parallel_group(std::move(ops)).async_wait(wait_for_all(), asio::use_awaitable);
    // Walking `order` (completion order) keeps the faster-resolving text when two resolve to one
    // IP. De-duplication compares addresses only, so the same IP with two ports is probed once.
    for (const std::size_t i : order) {
      if (errors[i] || !results[i]) continue;
      const auto& ep = *results[i];
      const bool seen = std::any_of(probe_list.begin(), probe_list.end(),
                                    [&](const stun::Endpoint& k) { return k.address() == ep.address(); });
      if (!seen) probe_list.push_back(ep);
    }
  }
  // An empty probe_list gives no results, so srflx stays empty and nat stays "unknown".
  auto results = co_await probe_stun(port, probe_list);
  std::size_t answers = 0;
  for (const auto& r : results) {
    if (!r.mapped) continue;
    ++answers;
    const std::string text = endpoint_text(*r.mapped);
    if (std::find(cands.srflx.begin(), cands.srflx.end(), text) == cands.srflx.end()) cands.srflx.push_back(text);
  }
  if (answers >= 2) cands.nat = cands.srflx.size() == 1 ? "cone" : "symmetric";
  // Trimming comes after the NAT decision, so nat reflects every distinct text.
  if (cands.srflx.size() > kMaxSrflx) cands.srflx.resize(kMaxSrflx);
  co_return cands;
}

asio::awaitable<Connected> connect(const RelayServer& relay, const identity::Identity& id, stun::Port& port,
                                   std::shared_ptr<relay_signal::DataSink> sink, const InternetConfig& config) {
  auto ex = co_await asio::this_coro::executor;
  // The relay, identity and sink are taken by value, so the spawned coroutine frame owns its
  // copies. The Port stays a reference.
  auto relay_task = [](RelayServer r, identity::Identity i,
                       std::shared_ptr<relay_signal::DataSink> s) -> asio::awaitable<std::optional<base::Result<relay_signal::Signal>>> {
    co_return co_await relay_signal::connect_relay(r.url, r.pin, i, std::move(s));
  };
  auto cands_task = [](stun::Port& p, InternetConfig c) -> asio::awaitable<proto::Cands> {
    // force_relay returns default Cands, with no STUN traffic at all.
    if (c.force_relay) co_return proto::Cands{};
    co_return co_await gather_candidates(p, c.stun);
  };
  // Both run to their end: neither is cut short when the other finishes or fails.
  auto [order, relay_error, signal, cands_error, cands] =
      co_await make_parallel_group(asio::co_spawn(ex, relay_task(relay, id, std::move(sink)), asio::deferred),
                                   asio::co_spawn(ex, cands_task(port, config), asio::deferred))
          .async_wait(wait_for_all(), asio::use_awaitable);
  // signal starts as a net error and is replaced only when the relay task did not throw and
  // connect_relay produced a value. A nullopt from it leaves the error.
  Connected out{base::fail(base::Error("cita", base::ErrorKind::net)), {}};
  if (!relay_error && signal) out.signal = std::move(*signal);
  // If gathering threw, cands stays default-constructed.
  if (!cands_error) out.cands = std::move(cands);
  co_return out;
}

}  // namespace internet
