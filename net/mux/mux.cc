/*
 * try_send splits QUIC's transmits between the real socket and relay routes by destination.
 * recv_batch merges two sources: datagrams the relay delivered, queued by deliver, and datagrams
 * read from the real socket, which are sorted into QUIC and non-QUIC. Routes live in two maps,
 * synthetic address to Route and channel to address, always changed together under mu_. The Waker
 * lets deliver rouse a recv_batch parked on the socket.
 */
#include "net/mux/mux.h"

#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/quic/notifier.h"

namespace mux {

struct Mux::Waker {
  explicit Waker(asio::any_io_executor ex) : n(ex) {}
  quic::Notifier n;
};

namespace {

bool synthetic_v4(const asio::ip::address_v4& a) {
  return a.to_bytes()[0] >= 240 && a != asio::ip::address_v4::broadcast();
}

bool forbidden_v4(const asio::ip::address_v4& a) {
  return a.is_unspecified() || a == asio::ip::address_v4::broadcast() || a.is_multicast();
}

base::Error forbidden() { return base::Error(std::string(kErrForbiddenDestination), base::ErrorKind::net); }

base::Error cancelled() { return base::Error("Operation canceled", base::ErrorKind::cancelled); }

}  // namespace

bool is_synthetic(const udp::endpoint& e) {
  const auto& a = e.address();
  if (a.is_v4()) return synthetic_v4(a.to_v4());
  const auto v6 = a.to_v6();
  return v6.is_v4_mapped() && synthetic_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
}

bool is_forbidden_destination(const udp::endpoint& e) {
  const auto& a = e.address();
  if (a.is_v4()) return forbidden_v4(a.to_v4());
  const auto v6 = a.to_v6();
  // Only the IPv4-mapped form of an IPv6 address is tested against the IPv4 rules.
  return v6.is_v4_mapped() && forbidden_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
}

bool is_quic(std::span<const std::uint8_t> d, std::size_t stride) {
  if (d.empty()) return false;
  // Stride 0 makes the whole datagram one segment; e.g. length 10 with stride 4 checks the bytes
  // at offsets 0, 4 and 8.
  if (stride == 0) stride = d.size();
  for (std::size_t off = 0; off < d.size(); off += stride) {
    if ((d[off] & 0x40) == 0) return false;
  }
  return true;
}

std::size_t Mux::EndpointHash::operator()(const udp::endpoint& e) const {
  std::size_t h = std::hash<unsigned short>()(e.port());
  // The port hash is combined with the address hash shifted left by one; IPv6 addresses hash their
  // 16 bytes as a string view.
  if (e.address().is_v4()) return h ^ (std::hash<std::uint32_t>()(e.address().to_v4().to_uint()) << 1);
  const auto b = e.address().to_v6().to_bytes();
  return h ^ (std::hash<std::string_view>()(
                  std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))
              << 1);
}

Mux::Mux(asio::any_io_executor ex, std::shared_ptr<quic::UdpSocket> inner)
    : ex_(ex), inner_(std::move(inner)), waker_(std::make_shared<Waker>(ex)) {}

Mux::~Mux() = default;

base::Result<std::shared_ptr<Mux>> Mux::bind(asio::any_io_executor ex, const udp::endpoint& local) {
  auto sock = quic::UdpSocket::bind(ex, local);
  if (!sock) return base::fail(std::move(sock).error());
  return std::shared_ptr<Mux>(new Mux(ex, std::move(*sock)));
}

udp::endpoint Mux::relay_addr(std::uint64_t channel, RelaySender sender) {
  std::lock_guard lock(mu_);
  if (auto it = channels_.find(channel); it != channels_.end()) return it->second;
  ++counter_;
  std::uint32_t n = counter_ & 0x0FFFFFFFu;
  if (n == 0) n = 1;
  const udp::endpoint addr(asio::ip::address_v4(0xF0000000u | n), kRelayPort);
  if (auto old = routes_.find(addr); old != routes_.end()) {
    // After the counter wrapped: the replaced channel must not keep reaching this address.
    channels_.erase(old->second.channel);
    routes_.erase(old);
  }
  routes_.emplace(addr, Route{channel, std::move(sender), Clock::now()});
  // Both maps are written together so they stay inverse: each route's channel maps back to that
  // route's address.
  channels_[channel] = addr;
  return addr;
}

void Mux::deliver(std::uint64_t channel, std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    // Delivery counts as use, so expire_idle keeps a channel that only receives.
    routes_[it->second].last_used = Clock::now();
    // A full queue drops the newest datagram and keeps the older ones.
    if (incoming_.size() < kIncomingQueueMax) {
      incoming_.push_back(Queued{it->second, base::Bytes(bytes.begin(), bytes.end())});
    }
  }
  // Notified after the lock is released, so the woken receiver can take mu_ at once.
  waker_->n.notify();
}

// Caller holds mu_. An unknown address does nothing; otherwise the channel entry is erased through
// the route's channel, then the route.
void Mux::remove_locked(const udp::endpoint& addr) {
  auto it = routes_.find(addr);
  if (it == routes_.end()) return;
  channels_.erase(it->second.channel);
  routes_.erase(it);
}

void Mux::remove_relay_addr(const udp::endpoint& addr) {
  std::lock_guard lock(mu_);
  remove_locked(addr);
}

std::size_t Mux::expire_idle(Clock::duration max_idle) {
  return expire_idle(max_idle, Clock::now());
}

std::size_t Mux::expire_idle(Clock::duration max_idle, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Addresses are collected first and removed after the loop, since erasing from routes_ while
  // iterating it would invalidate the iterator.
  std::vector<udp::endpoint> gone;
  for (const auto& [addr, r] : routes_) {
    // A last_used later than `now`, possible when a caller passes an earlier time, counts as zero
    // idle rather than negative.
    const Clock::duration idle = r.last_used > now ? Clock::duration::zero() : now - r.last_used;
    if (idle > max_idle) gone.push_back(addr);
  }
  for (const auto& a : gone) remove_locked(a);
  return gone.size();
}

void Mux::set_non_quic_sink(NonQuicSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

base::Result<bool> Mux::try_send(const quic::Transmit& t) {
  // The forbidden test runs first, so such addresses are refused on both paths; anything not
  // synthetic then goes to the real socket with its would-block result.
  if (is_forbidden_destination(t.dest)) return base::fail(forbidden());
  if (!is_synthetic(t.dest)) return inner_->try_send(t);
  std::lock_guard lock(mu_);
  auto it = routes_.find(t.dest);
  if (it == routes_.end()) return true;  // no route: dropped
  it->second.last_used = Clock::now();
  // The transmit is cut into segment_size pieces, each pushed as its own item: 2500 bytes with
  // segment_size 1200 give 1200, 1200 and 100. Without segment_size the whole buffer is one piece.
  std::size_t seg = t.segment_size ? std::max<std::size_t>(*t.segment_size, 1) : t.bytes.size();
  // Only an empty transmit without segment_size gets here; 1 keeps the step positive.
  if (seg == 0) seg = 1;
  for (std::size_t off = 0; off < t.bytes.size(); off += seg) {
    const std::size_t len = std::min(seg, t.bytes.size() - off);
    it->second.sender.try_push(
        RelayItem{it->second.channel, base::Bytes(t.bytes.begin() + off, t.bytes.begin() + off + len)});
  }
  return true;
}

asio::awaitable<base::Result<void>> Mux::wait_writable() { return inner_->wait_writable(); }

std::size_t Mux::take_queued_locked(std::span<const std::span<std::uint8_t>> bufs,
                                    std::span<quic::RecvMeta> meta) {
  // Oldest first, at most as many as the buffers, the metas and the queue allow; a short buffer
  // gets the datagram's prefix and len reports what was copied.
  const std::size_t n = std::min({bufs.size(), meta.size(), incoming_.size()});
  for (std::size_t i = 0; i < n; ++i) {
    Queued& q = incoming_.front();
    const std::size_t len = std::min(bufs[i].size(), q.bytes.size());
    std::memcpy(bufs[i].data(), q.bytes.data(), len);
    meta[i].source = q.source;
    meta[i].len = len;
    meta[i].stride = len;
    meta[i].local.reset();  // relayed: no address of ours was contacted
    incoming_.pop_front();
  }
  return n;
}

std::size_t Mux::sort_received_locked(std::span<const std::span<std::uint8_t>> bufs,
                                      std::span<quic::RecvMeta> meta, std::size_t n) {
  // Compacts the QUIC datagrams to the front of bufs and meta in arrival order and returns their
  // count: QUIC, STUN, QUIC keeps two, the third moved into slot 1.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const std::uint8_t> d(bufs[i].data(), meta[i].len);
    if (is_quic(d, meta[i].stride)) {
      if (kept != i) {
        std::memcpy(bufs[kept].data(), bufs[i].data(), meta[i].len);
        meta[kept] = meta[i];
      }
      ++kept;
      continue;
    }
    // Counts datagrams, not segments.
    ++non_quic_;
    const std::size_t stride = meta[i].stride == 0 ? d.size() : meta[i].stride;
    for (std::size_t off = 0; off < d.size(); off += stride) {
      const auto segment = d.subspan(off, std::min(stride, d.size() - off));
      pending_.offer(segment);  // a STUN answer fills its probe's slot, by transaction id alone
      // The sink runs with mu_ held, so it must not call methods of this Mux that lock mu_.
      if (sink_) sink_(segment, meta[i].source);
    }
  }
  return kept;
}

asio::awaitable<base::Result<std::size_t>> Mux::recv_batch(
    std::span<const std::span<std::uint8_t>> bufs, std::span<quic::RecvMeta> meta) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The copy holds its own reference to the Waker for the whole wait.
  auto waker = waker_;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Queued relay datagrams are returned before the socket is read, so one batch never mixes
      // the two sources.
      if (!incoming_.empty()) co_return take_queued_locked(bufs, meta);
    }
    auto n = inner_->try_recv(bufs, meta);
    if (!n) co_return base::fail(std::move(n).error());
    if (*n > 0) {
      std::lock_guard lock(mu_);
      const std::size_t kept = sort_received_locked(bufs, meta, *n);
      if (kept > 0) co_return kept;
      // A batch of only non-QUIC datagrams is consumed here, and the loop reads again rather than
      // return zero.
      continue;
    }
    // Waits for whichever comes first, the socket readable or a notification from deliver, then
    // loops to recheck both sources.
    auto woke = co_await (inner_->wait_readable() || waker->n.wait());
    if (woke.index() == 0) {
      auto& r = std::get<0>(woke);
      if (!r) co_return base::fail(std::move(r).error());
    } else if (!std::get<1>(woke)) {
      co_return base::fail(cancelled());
    }
  }
}

udp::endpoint Mux::local_endpoint() const { return inner_->local_endpoint(); }
std::size_t Mux::max_transmit_segments() const { return inner_->max_transmit_segments(); }
bool Mux::may_fragment() const { return inner_->may_fragment(); }
void Mux::abandon() { waker_->n.cancel_all(); }

std::uint64_t Mux::non_quic_count() const {
  std::lock_guard lock(mu_);
  return non_quic_;
}

std::size_t Mux::route_count() const {
  std::lock_guard lock(mu_);
  return routes_.size();
}

std::size_t Mux::queued_count() const {
  std::lock_guard lock(mu_);
  return incoming_.size();
}

// Lets a test set the counter near 0x0FFFFFFF so the next relay_addr wraps.
void Mux::set_counter_for_test(std::uint32_t value) {
  std::lock_guard lock(mu_);
  counter_ = value;
}

// Unlike try_send, a synthetic destination is not redirected to a route: it goes to the real
// socket as is. A false from try_send means the socket would block, so it waits until writable and
// tries again.
asio::awaitable<base::Result<void>> send_to(Mux& mux, std::span<const std::uint8_t> bytes,
                                            const udp::endpoint& dest) {
  if (is_forbidden_destination(dest)) co_return base::fail(forbidden());
  for (;;) {
    auto r = mux.inner().try_send(quic::Transmit{dest, bytes, std::nullopt, std::nullopt});
    if (!r) co_return base::fail(std::move(r).error());
    if (*r) co_return base::Result<void>{};
    auto w = co_await mux.inner().wait_writable();
    if (!w) co_return base::fail(std::move(w).error());
  }
}

}  // namespace mux
