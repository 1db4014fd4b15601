/*
 * Gathers the addresses an anchor may be reached at and dials them in parallel, keeping the first
 * connection whose key matches the expected anchor. anchor_candidates merges stored addresses, the
 * LAN table and resolved host and public names, and classify_candidates orders them by route.
 * connect_anchor then runs one try_candidate per candidate in a TaskSet. Worse routes start later,
 * and each handshake has its own time limit.
 */
#include "core/client/session/anchor_connect.h"

#include <algorithm>
#include <array>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "base/sync/blocking.h"
#include "core/client/meta.h"
#include "core/client/publications/nearby.h"
#include "core/client/publications/publications.h"
#include "core/client/session/quic_slots.h"
#include "core/client/session/resolve.h"
#include "core/client/task_set.h"
#include "net/identity/identity.h"

namespace client {

namespace asio = boost::asio;

namespace {

// The store values anchor_candidates needs, read together in one blocking call.
struct Stored {
  std::optional<model::SpaceInfo> space;
  std::vector<std::string> addrs, hosts, publics;
};

void append_parsed(std::vector<udp::endpoint>& out, const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (auto ep = parse_socket_addr(t)) out.push_back(*ep);
}

// The LAN map is keyed by the short id the anchor announces; an unusable stored key still
// looks up (and finds nothing under) the id of 32 zero bytes.
std::vector<udp::endpoint> lan_addrs(Client& c, const std::optional<model::SpaceInfo>& space) {
  if (!space) return {};
  std::array<std::uint8_t, 32> key{};
  if (auto bytes = base::hex_decode(space->anchor_key); bytes && bytes->size() == key.size())
    std::copy(bytes->begin(), bytes->end(), key.begin());
  const std::string id = identity::short_id(key);
  // The entry's addresses are returned by value, so nothing from the table is held after the guard
  // is released.
  return c.nearby.with([&](NearbyTable& t) {
    auto it = t.find(id);
    return it == t.end() ? std::vector<udp::endpoint>{} : it->second.entry.addrs;
  });
}

}  // namespace

// Keeps the first copy of a repeated address. One found in public_set is public_ whatever its IP
// says. The stable sort orders by route_byte and keeps the gathering order within a route, so
// stored addresses come before LAN, host and public ones of the same route.
std::vector<AnchorCandidate> classify_candidates(const std::vector<udp::endpoint>& addrs,
                                                 const std::vector<udp::endpoint>& public_set) {
  std::vector<AnchorCandidate> out;
  for (const auto& a : addrs) {
    if (std::any_of(out.begin(), out.end(), [&](const AnchorCandidate& c) { return c.addr == a; }))
      continue;
    const bool pub = std::find(public_set.begin(), public_set.end(), a) != public_set.end();
    out.push_back({a, pub ? AnchorRoute::public_ : route_class(a.address())});
  }
  std::stable_sort(out.begin(), out.end(), [](const AnchorCandidate& x, const AnchorCandidate& y) {
    return route_byte(x.route) < route_byte(y.route);
  });
  return out;
}

asio::awaitable<std::vector<AnchorCandidate>> anchor_candidates(std::shared_ptr<Client> c) {
  auto read = [c] {
    Stored s;
    s.space = space_info(*c);
    s.addrs = anchor_addrs(*c);
    s.hosts = anchor_hosts(*c);
    s.publics = anchor_public(*c);
    return s;
  };
  // The store reads run through run_blocking rather than directly on the coroutine's executor.
  Stored st = co_await base::sync::run_blocking(std::move(read));
  std::vector<udp::endpoint> all;
  append_parsed(all, st.addrs);
  for (const auto& a : lan_addrs(*c, st.space)) all.push_back(a);

  using namespace asio::experimental::awaitable_operators;
  // A look-up that fails contributes nothing; hosts and public endpoints resolve together.
  // The awaitables are named: g++ 12 mishandles temporaries inside co_await expressions.
  auto hosts_task = resolve_anchor_hosts(st.hosts);
  auto publics_task = resolve_anchor_hosts(st.publics);
  // Both resolutions run at once; the coroutine resumes when both have finished.
  auto both = co_await (std::move(hosts_task) && std::move(publics_task));
  for (const auto& list : std::get<0>(both)) append_parsed(all, list);
  std::vector<udp::endpoint> publics;
  for (const auto& list : std::get<1>(both)) append_parsed(publics, list);
  // The set drops repeats among the public endpoints and sorts them. An address already gathered
  // keeps its earlier place but is still marked public.
  std::set<udp::endpoint> pub_set(publics.begin(), publics.end());
  std::vector<udp::endpoint> pub_list(pub_set.begin(), pub_set.end());
  all.insert(all.end(), pub_list.begin(), pub_list.end());
  co_return classify_candidates(all, pub_list);
}

asio::awaitable<CandidateAttempt> try_candidate(std::shared_ptr<quic::Endpoint> ep,
                                                udp::endpoint addr, AnchorRoute route,
                                                std::optional<AnchorRoute> limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Without a limit, non-LAN attempts start late by their route byte; a route byte of 2 waits two
  // kHeadStartStep, so better routes get a head start.
  if (!limit && route != AnchorRoute::lan) {
    asio::steady_timer head(ex, kHeadStartStep * route_byte(route));
    co_await head.async_wait(asio::use_awaitable);
  }
  asio::steady_timer limit_timer(ex, kHandshakeLimit);
  auto dial = transport::connect(*ep, addr);
  auto expire = limit_timer.async_wait(asio::use_awaitable);
  // Whichever finishes first wins, and the || operator cancels the other. If the timer wins, the
  // attempt reports transport::kErrConnect.
  auto r = co_await (std::move(dial) || std::move(expire));
  if (r.index() == 1)
    co_return CandidateAttempt{addr, route, base::fail(base::Error(std::string(transport::kErrConnect)))};
  co_return CandidateAttempt{addr, route, std::move(std::get<0>(r))};
}

asio::awaitable<std::optional<AnchorConnection>> connect_anchor(
    std::vector<AnchorCandidate> candidates, std::shared_ptr<Client> c,
    std::optional<std::string> anchor_key, std::optional<AnchorRoute> limit) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = session_endpoint(*c, ex);
  if (!ep) co_return std::nullopt;
  TaskSet<CandidateAttempt> set(ex);
  for (const auto& cand : candidates) {
    // With a limit, only routes strictly better than it are tried, and none of them wait. Without
    // a session endpoint, nothing is tried at all.
    if (limit && route_byte(cand.route) >= route_byte(*limit)) continue;
    set.spawn(try_candidate(*ep, cand.addr, cand.route, limit));
  }
  while (auto finished = co_await set.next()) {
    // Failed attempts are skipped; the loop ends without a match once every attempt has finished.
    if (!*finished || !(*finished)->result) continue;
    CandidateAttempt& a = **finished;
    auto& conn = a.result->connection;
    // Compared as text, so a key stored in upper case never matches.
    if (anchor_key && base::hex_encode(a.result->key) == *anchor_key)
      co_return AnchorConnection{a.addr, a.route, std::move(conn)};
    // A connection with the wrong key is closed and the next finished attempt is examined. When no
    // anchor_key was given, every connection is closed this way.
    conn->close(0, kCloseWrongAnchor);
  }
  co_return std::nullopt;
}

}  // namespace client
