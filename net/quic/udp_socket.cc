/*
 * UdpSocket keeps an Asio UDP socket but does its datagram I/O with non-blocking sendmsg, recvmsg
 * and recvmmsg on the native handle, using Asio only to wait for readiness. bind() configures the
 * socket: dual-stack for IPv6, don't-fragment, larger buffers, a probe for kernel segmentation,
 * and packet info on wildcard binds. try_send builds one msghdr that may carry a segment-size
 * message and a source-address message, falling back to one sendmsg per segment. try_recv fills
 * RecvMeta entries with the source, the length and, on wildcard sockets, the address the datagram
 * was sent to. gso_segments_ and mmsg_ are atomics that are downgraded for good when the kernel
 * refuses a feature.
 */
#include "net/quic/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef UDP_SEGMENT
// This supplies the option for headers that lack it; whether the kernel supports it is probed in
// bind().
#define UDP_SEGMENT 103
#endif

namespace quic {

namespace {

// The requested SO_RCVBUF and SO_SNDBUF size; the kernel may grant a different one.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// The most datagrams taken by one recvmmsg call; it also sizes the stack arrays in try_recv.
constexpr std::size_t kMaxBatch = 64;

// The kernel's limit on the datagrams of one segmented send.
constexpr std::size_t kMaxSegments = 64;

base::Error io_error(std::string what, int err) { return base::Error::io(std::move(what), err); }

// The fallback paths, forced for the tests that run the QUIC layer over them.
bool forced_fallback() {
#ifdef VOKRA_TEST_HOOKS
  // Any non-empty value other than "0" forces the fallback, so "1" forces it while "0" or an empty
  // value do not.
  const char* v = std::getenv("VOKRA_TEST_UDP_FALLBACK");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
#else
  return false;
#endif
}

// Room for the packet-info messages a wildcard socket receives (a dual-stack one may get both
// forms for an IPv4 datagram), and for what one send carries.
constexpr std::size_t kRecvControl = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo));
// There is room for one UDP_SEGMENT value plus one packet-info message. The IPv6 form is larger
// than the IPv4 one, so it covers both.
constexpr std::size_t kSendControl =
    CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo));

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// The address a received datagram was sent to, from its control messages.
std::optional<asio::ip::address> destination_of(msghdr& msg) {
  // The IPv6 form is only remembered. An IPv4 message anywhere in the list returns first, so a
  // dual-stack socket reports the IPv4 form.
  std::optional<asio::ip::address> v6;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // The local address the kernel would answer from: the destination itself for unicast.
      return asio::ip::address_v4(ntohl(pi.ipi_spec_dst.s_addr));
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &pi.ipi6_addr, b.size());
      asio::ip::address_v6 a(b);
      // A link-local address keeps its interface index, so it still names the right link when
      // later used as a source.
      if (a.is_link_local()) a.scope_id(pi.ipi6_ifindex);
      v6 = unmapped(a);
    }
  }
  return v6;
}

// Appends the control message that makes a datagram to `dest` leave from `source`; `used` is
// how much of the control buffer is filled. Nothing when the families do not match.
void add_source(msghdr& msg, std::size_t& used, const udp::endpoint& dest,
                const asio::ip::address& source) {
  // Both addresses are unmapped so that a v4-mapped destination and an IPv4 source count as the
  // same family.
  const asio::ip::address src = unmapped(source);
  const asio::ip::address dst = unmapped(dest.address());
  // With no message added, the kernel picks the source.
  if (src.is_unspecified() || src.is_v4() != dst.is_v4()) return;
  // The message goes right after whatever is already in the buffer, such as a segment-size
  // message.
  auto* c = reinterpret_cast<cmsghdr*>(static_cast<char*>(msg.msg_control) + used);
  if (src.is_v4()) {
    in_pktinfo pi{};
    pi.ipi_spec_dst.s_addr = htonl(src.to_v4().to_uint());
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    used += CMSG_SPACE(sizeof pi);
  } else {
    in6_pktinfo pi{};
    const auto b = src.to_v6().to_bytes();
    std::memcpy(&pi.ipi6_addr, b.data(), b.size());
    // The scope id becomes the outgoing interface, so a link-local source leaves on its link.
    if (src.to_v6().is_link_local()) pi.ipi6_ifindex = src.to_v6().scope_id();
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    used += CMSG_SPACE(sizeof pi);
  }
}

// What try_send reports for the errno of a send (0: sent).
base::Result<bool> sent(int err) {
  if (err == 0) return true;
  // false means the socket would block, and the caller tries the whole Transmit again later.
  if (err == EAGAIN || err == EWOULDBLOCK) return false;
  return base::fail(io_error("sendmsg", err));
}

udp::endpoint from_sockaddr(const sockaddr_storage& ss, socklen_t len) {
  udp::endpoint e;
  // It copies no more than the endpoint can hold, and resize() records the length the kernel
  // reported.
  const std::size_t n = std::min<std::size_t>(len, e.capacity());
  std::memcpy(e.data(), &ss, n);
  e.resize(n);
  return e;
}

}  // namespace

UdpSocket::UdpSocket(udp::socket s) : socket_(std::move(s)) {}
UdpSocket::~UdpSocket() = default;

base::Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(asio::any_io_executor ex,
                                                         const udp::endpoint& local) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(local.protocol(), ec);
  if (ec) return base::fail(io_error("socket UDP", ec.value()));
  const bool v6 = local.address().is_v6();
  // A refusal is tolerated: ec is cleared, and the socket stays IPv6-only.
  if (v6) s.set_option(asio::ip::v6_only(false), ec);  // dual-stack where allowed
  ec.clear();
  s.bind(local, ec);
  if (ec) return base::fail(io_error("bind " + local.address().to_string() + ":" +
                                         std::to_string(local.port()),
                                     ec.value()));
  s.non_blocking(true, ec);
  const int fd = s.native_handle();
  // Setting don't-fragment makes oversized datagrams fail instead of being fragmented.
  int df = IP_PMTUDISC_DO;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &df, sizeof df);
  if (v6) {
    int df6 = IPV6_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &df6, sizeof df6);
  }
  int buf = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  auto out = std::shared_ptr<UdpSocket>(new UdpSocket(std::move(s)));
  out->v6_ = v6;
  int seg = 0;
  socklen_t seglen = sizeof seg;
  // A successful getsockopt is taken as kernel support for segmentation, allowing up to
  // kMaxSegments datagrams per send.
  if (::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &seglen) == 0) out->gso_segments_ = kMaxSegments;
  if (forced_fallback()) {
    // One segment per send and no recvmmsg take the same paths as a kernel that lacks both.
    out->gso_segments_ = 1;
    out->mmsg_ = false;
  }
  // Only a wildcard bind needs packet info, since a bound address fixes both destination and
  // source.
  if (local.address().is_unspecified()) {
    // IPv4 datagrams on a dual-stack socket report through the IPv4 option.
    const int on = 1;
    bool ok = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    // On an IPv6 socket both options must succeed.
    if (v6) ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0 && ok;
    // Without it replies would leave by the route's choice of address, which the peer drops.
    if (!ok) return base::fail(io_error("setsockopt PKTINFO", errno));
    out->pktinfo_ = true;
  }
  return out;
}

std::size_t UdpSocket::max_transmit_segments() const { return gso_segments_; }

udp::endpoint UdpSocket::local_endpoint() const {
  boost::system::error_code ec;
  // On failure this returns an empty endpoint instead of throwing.
  return socket_.local_endpoint(ec);
}

base::Result<bool> UdpSocket::try_send(const Transmit& t) {
  udp::endpoint dest = t.dest;
  if (v6_ && dest.address().is_v4()) {
    dest = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, dest.address().to_v4()),
                         dest.port());
  }
  iovec iov{const_cast<std::uint8_t*>(t.bytes.data()), t.bytes.size()};
  msghdr msg{};
  msg.msg_name = dest.data();
  msg.msg_namelen = static_cast<socklen_t>(dest.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[kSendControl] = {};
  msg.msg_control = control;
  std::size_t used = 0;
  // Segmentation applies only when the segment size lies strictly between 0 and the length. For
  // example, 300 bytes with a segment size of 100 are segmented, while a segment size of 300, or
  // none, sends one datagram.
  const bool segmented = t.segment_size && *t.segment_size > 0 && *t.segment_size < t.bytes.size();
  if (segmented && gso_segments_.load(std::memory_order_relaxed) > 1) {
    auto* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t seg = static_cast<std::uint16_t>(*t.segment_size);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    used += CMSG_SPACE(sizeof(std::uint16_t));
  }
  // This records whether a segment-size message went into the control buffer, before any source
  // message is added.
  const std::size_t gso_used = used;
  if (pktinfo_ && t.source) add_source(msg, used, dest, *t.source);
  msg.msg_controllen = used;
  // An empty control buffer is passed as a null pointer with length 0.
  if (used == 0) msg.msg_control = nullptr;
  // Segments are wanted but segmentation is unavailable, so each one goes out by its own sendmsg.
  if (segmented && gso_used == 0) return send_segments(t, msg);
  const int err = send_one(msg);
  // EIO: the device cannot checksum the segments; EINVAL or ENOPROTOOPT: the kernel does not
  // segment at all. Either way it will not change, so every later send goes one by one.
  if (gso_used > 0 && (err == EIO || err == EINVAL || err == ENOPROTOOPT)) {
    // The downgrade is permanent. The control buffer is rebuilt with only the source message, and
    // the same bytes go out one segment at a time.
    gso_segments_ = 1;
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    used = 0;
    if (pktinfo_ && t.source) add_source(msg, used, dest, *t.source);
    if (used == 0) msg.msg_control = nullptr;
    msg.msg_controllen = used;
    return send_segments(t, msg);
  }
  return sent(err);
}

int UdpSocket::send_one(msghdr& msg) {
  for (;;) {
    // The call does not block, retries on EINTR, and returns 0 or the errno value.
    if (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// One datagram per call. If the socket stops taking them half-way, the whole Transmit is tried
// again later; the datagrams already sent then arrive twice, which QUIC drops as duplicates.
base::Result<bool> UdpSocket::send_segments(const Transmit& t, msghdr& msg) {
  const std::size_t seg = *t.segment_size;
  // The last piece takes what remains, so 250 bytes with a segment size of 100 go out as 100, 100
  // and 50. The first would-block or error ends the loop.
  for (std::size_t off = 0; off < t.bytes.size(); off += seg) {
    iovec iov{const_cast<std::uint8_t*>(t.bytes.data()) + off, std::min(seg, t.bytes.size() - off)};
    msg.msg_iov = &iov;
    auto r = sent(send_one(msg));
    if (!r || !*r) return r;
  }
  return true;
}

namespace {

asio::awaitable<base::Result<void>> wait_for(udp::socket& s, udp::socket::wait_type what) {
  auto [ec] = co_await s.async_wait(what, asio::as_tuple(asio::use_awaitable));
  // An aborted wait is reported as the cancelled kind, which callers tell apart from I/O failures.
  if (ec == asio::error::operation_aborted)
    co_return base::fail(base::Error("Operation canceled", base::ErrorKind::cancelled));
  if (ec) co_return base::fail(io_error("poll", ec.value()));
  co_return base::Result<void>{};
}

}  // namespace

asio::awaitable<base::Result<void>> UdpSocket::wait_writable() {
  return wait_for(socket_, udp::socket::wait_write);
}

asio::awaitable<base::Result<void>> UdpSocket::wait_readable() {
  return wait_for(socket_, udp::socket::wait_read);
}

void UdpSocket::fill_meta(RecvMeta& m, const sockaddr_storage& addr, msghdr& hdr,
                          std::size_t len) const {
  udp::endpoint src = from_sockaddr(addr, hdr.msg_namelen);
  // A v4-mapped source is unmapped, so an IPv4 peer is reported in IPv4 form.
  if (src.address().is_v6() && src.address().to_v6().is_v4_mapped()) {
    src = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, src.address().to_v6()),
                        src.port());
  }
  m.source = src;
  m.len = len;
  m.stride = len;
  // The reset keeps a reused RecvMeta from carrying a stale destination when no packet info
  // arrives.
  m.local.reset();
  if (pktinfo_) m.local = destination_of(hdr);
}

base::Result<std::size_t> UdpSocket::try_recv(std::span<const std::span<std::uint8_t>> bufs,
                                              std::span<RecvMeta> meta) {
  if (!mmsg_.load(std::memory_order_relaxed)) return recv_one(bufs, meta);
  // The batch is bounded by the smallest of the buffers, the meta entries and kMaxBatch.
  const std::size_t n = std::min({bufs.size(), meta.size(), kMaxBatch});
  if (n == 0) return std::size_t{0};
  mmsghdr msgs[kMaxBatch];
  iovec iovs[kMaxBatch];
  sockaddr_storage addrs[kMaxBatch];
  alignas(cmsghdr) char control[kMaxBatch][kRecvControl];
  // Only the first n headers are cleared and used.
  std::memset(msgs, 0, sizeof(mmsghdr) * n);
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = iovec{bufs[i].data(), bufs[i].size()};
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (pktinfo_) {
      msgs[i].msg_hdr.msg_control = control[i];
      // The kernel shrinks msg_controllen to what it actually wrote.
      msgs[i].msg_hdr.msg_controllen = kRecvControl;
    }
  }
  for (;;) {
    const int got = ::recvmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(n),
                               MSG_DONTWAIT, nullptr);
    if (got >= 0) {
      // Only the first got entries are filled; msg_len is each datagram's length.
      for (int i = 0; i < got; ++i) fill_meta(meta[i], addrs[i], msgs[i].msg_hdr, msgs[i].msg_len);
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    // Returning 0 means nothing is queued, and recv_batch then waits for readability.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    // An ICMP error of an earlier send surfaces here; it says nothing about what is queued.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    if (errno == ENOSYS) {  // a kernel (or sandbox) without recvmmsg
      // The downgrade is permanent; every later call goes to recv_one.
      mmsg_ = false;
      return recv_one(bufs, meta);
    }
    return base::fail(io_error("recvmmsg", errno));
  }
}

base::Result<std::size_t> UdpSocket::recv_one(std::span<const std::span<std::uint8_t>> bufs,
                                              std::span<RecvMeta> meta) {
  // This takes at most one datagram into bufs[0] and returns 1, or 0 when nothing is queued.
  if (bufs.empty() || meta.empty()) return std::size_t{0};
  iovec iov{bufs[0].data(), bufs[0].size()};
  sockaddr_storage addr;
  alignas(cmsghdr) char control[kRecvControl];
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof addr;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (pktinfo_) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  for (;;) {
    const ssize_t got = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
    if (got >= 0) {
      fill_meta(meta[0], addr, msg, static_cast<std::size_t>(got));
      return std::size_t{1};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    // These errors come from earlier sends and say nothing about what is queued.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    return base::fail(io_error("recvmsg", errno));
  }
}

asio::awaitable<base::Result<std::size_t>> UdpSocket::recv_batch(
    std::span<const std::span<std::uint8_t>> bufs, std::span<RecvMeta> meta) {
  for (;;) {
    auto n = try_recv(bufs, meta);
    // The call returns on an error or on any datagram. Otherwise it waits for readability and
    // tries again, and a failed or cancelled wait is returned as is.
    if (!n || *n > 0) co_return n;
    auto w = co_await wait_readable();
    if (!w) co_return base::fail(std::move(w).error());
  }
}

}  // namespace quic
