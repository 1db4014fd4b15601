/*
 * Runs the mDNS side of a browse over one shared UDP socket. create() opens and binds it; browse()
 * checks the type, starts a cache round, refreshes multicast memberships and schedules three PTR
 * queries; wait() then drives everything. wait() sends each query once it is due and blocks in
 * receive() until the next query time or its deadline, whichever comes first. Each datagram it
 * gets goes to take_packet(), which feeds the cache and queues finished resolutions in ready_. The
 * cache exists only from the first browse() on, so wait() relies on browse() having run.
 */
#include "net/discovery/responder.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/ip/multicast.hpp>

#include "net/discovery/log.h"
#include "net/discovery/service.h"

namespace discovery {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");

// Carries the Asio error code's message as an I/O error for base::Result.
base::Error system_error(const boost::system::error_code& ec) {
  return base::Error(ec.message(), base::ErrorKind::io);
}

// Interfaces that are up, multicast-capable and have an IPv4 address. Loopback has
// IFF_MULTICAST only when it was switched on for it, as the tests' namespaces do.
std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  // If getifaddrs fails the list is empty, so no interface is joined and no query is sent.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Entries without an address, or with a family other than IPv4, are skipped; an interface with
    // several IPv4 addresses gives one entry for each.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto addr = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    // An address listed more than once is kept once.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Responder>> Responder::create() {
  // The constructor is private, so create() is the only way to get a Responder.
  std::unique_ptr<Responder> r(new Responder);
  boost::system::error_code ec;
  r->socket_.open(udp::v4(), ec);
  if (ec) return base::fail(system_error(ec));
  // Both sharing options are set before bind(), since they only take effect on a socket that is
  // not yet bound.
  r->socket_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return base::fail(system_error(ec));
  // Every socket bound this way gets its own copy of each multicast datagram: the browsers of
  // several spaces and a system mDNS daemon all hear the responses.
  r->socket_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  if (ec) return base::fail(system_error(ec));
  // Bound to any address on port 5353, so group traffic arrives whatever interface it comes in on.
  r->socket_.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
  if (ec) return base::fail(system_error(ec));
  // hops sets the multicast TTL to 255; enable_loopback lets sockets on this machine receive the
  // queries it sends.
  r->socket_.set_option(asio::ip::multicast::hops(255), ec);
  r->socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  return r;
}

void Responder::rescan_interfaces() {
  // send_on_ is rebuilt on each scan, so an interface that went down stops getting queries;
  // joined_ persists, so each address asks for membership only once.
  send_on_.clear();
  for (const auto& addr : multicast_interfaces()) {
    if (std::find(joined_.begin(), joined_.end(), addr) == joined_.end()) {
      boost::system::error_code ec;
      socket_.set_option(asio::ip::multicast::join_group(kGroup, addr), ec);
      // EADDRINUSE: the membership is already there (the interface came back).
      if (ec && ec != asio::error::address_in_use) {
        logger().debug("zelmar-mdns-browse: no multicast on {}: {}", addr.to_string(),
                        ec.message());
        // A failed join is not recorded in joined_, so the next rescan tries it again; until then
        // the interface stays out of send_on_.
        continue;
      }
      joined_.push_back(addr);
    }
    send_on_.push_back(addr);
  }
}

base::Result<void> Responder::browse(std::string_view type) {
  // Example: "_x._tcp.local." passes, while "_x._udp.local" without the trailing dot fails before
  // any state changes.
  if (!lan::valid_service_type(type)) {
    return base::fail(base::Error("mDNS: not a service type: " + std::string(type)));
  }
  type_ = std::string(type);
  // The cache is built with the type of the first browse() and kept for every later round.
  if (!cache_) cache_.emplace(type_);
  const auto now = Clock::now();
  cache_->new_round(now);
  rescan_interfaces();
  // These three times replace any left from an earlier round, so another browse() restarts the
  // schedule; wait() sends each one once it is due.
  queries_due_ = {now, now + std::chrono::seconds(1), now + std::chrono::seconds(3)};
  return {};
}

// Only pending queries go; the cache, memberships and resolutions already in ready_ stay, so a
// later wait() can still return them.
void Responder::stop_browse() { queries_due_.clear(); }

void Responder::send_query(const std::vector<dns::Question>& qs) {
  // If the questions cannot be encoded, nothing is sent and the failure is only logged.
  auto packet = dns::write_query(qs);
  if (!packet) {
    logger().debug("zelmar-mdns-browse: query not sent: {}", packet.error().display());
    return;
  }
  const udp::endpoint to(kGroup, kMdnsPort);
  for (const auto& iface : send_on_) {
    boost::system::error_code ec;
    // outbound_interface picks the interface for the next send, so each interface gets its own
    // copy; a failed option or send is logged and the loop moves to the next interface.
    socket_.set_option(asio::ip::multicast::outbound_interface(iface), ec);
    if (!ec) socket_.send_to(asio::buffer(*packet), to, 0, ec);
    if (ec) logger().debug("zelmar-mdns-browse: query on {}: {}", iface.to_string(), ec.message());
  }
}

std::optional<std::size_t> Responder::receive(std::chrono::milliseconds limit) {
  std::optional<std::size_t> got;
  // One receive at a time into the 65536-byte buf_; the handler records the size only on success,
  // so errors and cancellation leave got empty.
  socket_.async_receive_from(asio::buffer(buf_), sender_,
                             [&got](const boost::system::error_code& ec, std::size_t n) {
                               if (!ec) got = n;
                             });
  // restart() is needed because run_for() leaves io_ stopped once it runs out of work, and a
  // stopped context runs nothing.
  io_.restart();
  io_.run_for(limit);
  // Not stopped after limit means the receive is still pending: it is cancelled and run to
  // completion, because its handler writes the local got by reference and must not outlive this
  // call.
  if (!io_.stopped()) {
    socket_.cancel();
    io_.restart();
    io_.run();
  }
  return got;
}

void Responder::take_packet(std::size_t size) {
  auto msg = dns::read_message(std::span<const std::uint8_t>(buf_.data(), size));
  // Queries from other hosts reach this shared port too and are ignored here, as is anything that
  // cannot be read.
  if (!msg || !msg->is_response()) return;
  // A message with a fault is still used: the records read before the cut go to the cache.
  if (msg->fault) {
    logger().debug("zelmar-mdns-browse: packet from {} cut short: {}", sender_.address().to_string(),
                    msg->fault->display());
  }
  const auto now = Clock::now();
  // Resolutions the cache completes with these records are queued in arrival order for wait().
  for (auto& r : cache_->take(msg->records, now)) ready_.push_back(std::move(r));
  // Follow-up questions from the cache go out at once, on every interface in send_on_.
  auto more = cache_->follow_ups(now);
  if (!more.empty()) send_query(more);
}

std::optional<Resolved> Responder::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Queued resolutions come first, so a backlog drains without sending or waiting.
    if (!ready_.empty()) {
      Resolved r = std::move(ready_.front());
      ready_.pop_front();
      return r;
    }
    auto now = Clock::now();
    // Every query whose time has passed is sent now, even when several are overdue, each as a PTR
    // question for type_.
    while (!queries_due_.empty() && queries_due_.front() <= now) {
      queries_due_.pop_front();
      send_query({{type_, dns::kTypePtr}});
    }
    // The deadline is checked after the sends, so a query due at the deadline still goes out.
    if (now >= deadline) return std::nullopt;
    auto until = deadline;
    if (!queries_due_.empty()) until = std::min(until, queries_due_.front());
    // Rounding up keeps the step positive: with 0.4 ms left, the receive waits 1 ms instead of 0
    // ms, so the loop does not spin.
    const auto step = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (auto n = receive(step)) take_packet(*n);
  }
}

}  // namespace discovery
