/*
 * Builds mDNS response packets for one DNS-SD service and runs the multicast loop that serves
 * them. response_packet writes one answers-only packet holding a PTR from the type to the
 * instance, a PTR from the service-list name to the type, the SRV and TXT records, and one A or
 * AAAA record per address. asks_for decides whether an incoming query names any of those owners.
 * announce builds the live packet (TTL 120) and the goodbye copy (TTL 0) up front, then polls the
 * socket and a signalfd. It sends the live packet twice at start and again for each matching
 * query, and the goodbye on leaving the loop when enabled.
 */
#include "tools/test-mdns/announcer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace test_mdns {
namespace {

constexpr char kServices[] = "_services._dns-sd._udp.local.";
// DNS record type codes; kAny (255) is the question type asking for every record of a name.
constexpr std::uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33, kAny = 255;

// An empty host falls back to the instance under .local, so instance "a1" gives "a1.local."; a
// given host is used as is.
std::string full_host(const Service& s) { return s.host.empty() ? s.instance + ".local." : s.host; }
std::string full_instance(const Service& s) { return s.instance + "." + s.type; }

// Network byte order: u16(b, 0x1234) appends 0x12 then 0x34.
void u16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  u16(b, v >> 16);
  u16(b, v & 0xFFFF);
}

// Names are written whole, never compressed; the first label of an instance may hold dots only
// if escaped, which tests do not use.
bool name(std::vector<std::uint8_t>& b, const std::string& n) {
  // Splits on dots into length-prefixed labels: "a1.local." gives 2 'a' '1' 5 'l' 'o' 'c' 'a' 'l'
  // 0. A trailing dot ends the loop without an empty label, so "local" and "local." encode alike.
  // On failure the bytes already appended stay in b, so callers must drop the whole packet.
  std::size_t start = 0;
  while (start < n.size()) {
    std::size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    const std::size_t len = dot - start;
    if (len == 0 || len > 63) return false;
    b.push_back(static_cast<std::uint8_t>(len));
    b.insert(b.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  b.push_back(0);
  return true;
}

// Record header up to the rdlength, which is patched by end_record().
std::size_t begin_record(std::vector<std::uint8_t>& b, const std::string& owner, std::uint16_t type,
                         bool flush, std::uint32_t ttl, bool& ok) {
  // ok is and-ed, so one bad name anywhere fails the packet while writing goes on.
  ok = name(b, owner) && ok;
  u16(b, type);
  // Class IN with the top bit as the mDNS cache-flush flag, set for this host's unique records and
  // clear for the shared PTRs.
  u16(b, flush ? 0x8001 : 0x0001);
  u32(b, ttl);
  // Placeholder rdlength; the returned offset is where the rdata starts, just after it.
  u16(b, 0);
  return b.size();
}

void end_record(std::vector<std::uint8_t>& b, std::size_t data_at) {
  // For example data_at 40 and size 46 gives rdlength 6, written into b[38] and b[39].
  const std::size_t len = b.size() - data_at;
  b[data_at - 2] = static_cast<std::uint8_t>(len >> 8);
  b[data_at - 1] = static_cast<std::uint8_t>(len);
}

// ASCII-only lowercasing, so names compare without regard to case.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Reads a question name (compression allowed, backwards only); empty on a fault.
std::string read_name(const std::vector<std::uint8_t>& p, std::size_t& at) {
  // at ends past the name as stored here, that is, past the first pointer followed, not past the
  // target. Pointers must point strictly backwards and steps are capped at 128, so no loop is
  // possible. Each label gets a trailing dot, matching the form of the service names; the root
  // name gives ".".
  std::string out;
  std::size_t pos = at;
  bool jumped = false;
  for (int steps = 0; steps < 128 && pos < p.size(); ++steps) {
    const std::uint8_t len = p[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= p.size()) return {};
      // The offset is 14 bits: the low six bits of this byte, then the whole next byte.
      const std::size_t to = static_cast<std::size_t>(len & 0x3F) << 8 | p[pos + 1];
      if (to >= pos) return {};
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = to;
      continue;
    }
    if (len == 0) {
      if (!jumped) at = pos + 1;
      return out.empty() ? "." : out;
    }
    // Prefixes 0x40 and 0x80 have len over 63 and are rejected here, as are labels running past
    // the packet.
    if (len > 63 || pos + 1 + len > p.size()) return {};
    out.append(reinterpret_cast<const char*>(&p[pos + 1]), len);
    out += '.';
    pos += 1 + len;
  }
  return {};
}

// Only up, multicast-capable IPv4 interfaces; each gets a group join and its own copy of every
// send.
std::vector<in_addr> multicast_interfaces() {
  std::vector<in_addr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
  }
  freeifaddrs(list);
  return out;
}

int open_socket(std::vector<in_addr>& ifaces) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int one = 1, ttl = 255;
  // Reuse options let this socket share port 5353 with other responders on the host; loopback lets
  // local browsers see its packets.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    close(fd);
    return -1;
  }
  ifaces = multicast_interfaces();
  for (const in_addr& a : ifaces) {
    ip_mreq m{};
    inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    m.imr_interface = a;
    // A failed join is ignored; that interface still gets the sends.
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  return fd;
}

void send_all(int fd, const std::vector<in_addr>& ifaces, const std::vector<std::uint8_t>& packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  for (const in_addr& a : ifaces) {
    // Selects the outgoing interface per send; a failed send is logged and the remaining
    // interfaces still get theirs.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
    if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      std::fprintf(stderr, "test-mdns: send: %s\n", std::strerror(errno));
    }
  }
}

}  // namespace

std::vector<std::uint8_t> response_packet(const Service& s, std::uint32_t ttl, std::string& error) {
  // 12-byte header: id 0, flags 0x84 (response, authoritative), all counts zero; the answer count
  // at bytes 6 and 7 is filled in last.
  std::vector<std::uint8_t> b = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  unsigned count = 0;
  bool ok = true;
  const std::string inst = full_instance(s), host = full_host(s);

  std::size_t at = begin_record(b, s.type, kPtr, false, ttl, ok);
  ok = name(b, inst) && ok;
  end_record(b, at), ++count;

  at = begin_record(b, kServices, kPtr, false, ttl, ok);
  ok = name(b, s.type) && ok;
  end_record(b, at), ++count;

  at = begin_record(b, inst, kSrv, true, ttl, ok);
  // Priority 0, weight 0, then the port.
  u16(b, 0), u16(b, 0), u16(b, s.port);
  ok = name(b, host) && ok;
  end_record(b, at), ++count;

  at = begin_record(b, inst, kTxt, true, ttl, ok);
  // An empty TXT record still needs one zero-length string.
  if (s.txt.empty()) b.push_back(0);
  for (const std::string& t : s.txt) {
    // Over 255 bytes marks failure; the truncated length byte is still written, but the packet is
    // dropped.
    if (t.size() > 255) ok = false;
    b.push_back(static_cast<std::uint8_t>(t.size()));
    b.insert(b.end(), t.begin(), t.end());
  }
  end_record(b, at), ++count;

  for (const std::string& a : s.addrs) {
    std::uint8_t raw[16];
    if (inet_pton(AF_INET, a.c_str(), raw) == 1) {
      at = begin_record(b, host, kA, true, ttl, ok);
      b.insert(b.end(), raw, raw + 4);
    } else if (inet_pton(AF_INET6, a.c_str(), raw) == 1) {
      at = begin_record(b, host, kAaaa, true, ttl, ok);
      b.insert(b.end(), raw, raw + 16);
    } else {
      error = "not an address: " + a;
      return {};
    }
    end_record(b, at), ++count;
  }
  if (!ok) {
    error = "a name or TXT string does not fit";
    return {};
  }
  // count is 4 plus the number of addresses.
  b[6] = static_cast<std::uint8_t>(count >> 8);
  b[7] = static_cast<std::uint8_t>(count);
  return b;
}

bool asks_for(const std::vector<std::uint8_t>& p, const Service& s) {
  if (p.size() < 12 || (p[2] & 0x80) != 0) return false;  // responses are not questions
  const unsigned qd = p[4] << 8 | p[5];
  const std::string type = lower(s.type), inst = lower(full_instance(s)),
                    host = lower(full_host(s));
  std::size_t at = 12;
  for (unsigned i = 0; i < qd; ++i) {
    const std::string n = lower(read_name(p, at));
    // Each question needs its 2-byte type and 2-byte class after the name; a bad name or short
    // packet ends the scan with false. The class is not checked.
    if (n.empty() || at + 4 > p.size()) return false;
    const unsigned qtype = p[at] << 8 | p[at + 1];
    at += 4;
    const bool any = qtype == kAny;
    if (n == type && (qtype == kPtr || any)) return true;
    if (n == kServices && (qtype == kPtr || any)) return true;
    if (n == inst && (qtype == kSrv || qtype == kTxt || any)) return true;
    if (n == host && (qtype == kA || qtype == kAaaa || any)) return true;
  }
  return false;
}

int announce(const Service& s) {
  std::string error;
  const auto live = response_packet(s, 120, error);
  if (live.empty()) {
    std::fprintf(stderr, "test-mdns: %s\n", error.c_str());
    return 2;
  }
  const auto goodbye = response_packet(s, 0, error);

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // Blocking before creating the signalfd makes SIGTERM and SIGINT queue on it instead of ending
  // the process, so the loop can exit and send goodbyes.
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  const int sfd = signalfd(-1, &sigs, 0);

  std::vector<in_addr> ifaces;
  const int fd = open_socket(ifaces);
  if (fd < 0 || sfd < 0) {
    std::fprintf(stderr, "test-mdns: socket: %s\n", std::strerror(errno));
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int announced = 0;
  std::vector<std::uint8_t> buf(9000);
  for (;;) {
    // announced 0 sends at once, announced 1 once a second has passed; the 200 ms poll timeout
    // bounds how late the second goes out.
    if (announced < 2 && Clock::now() >= start + std::chrono::seconds(announced)) {
      send_all(fd, ifaces, live);
      ++announced;
    }
    int timeout = 200;
    pollfd fds[2] = {{fd, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        // Copies only the n bytes received, so asks_for sees the true length.
        std::vector<std::uint8_t> packet(buf.begin(), buf.begin() + n);
        if (asks_for(packet, s)) send_all(fd, ifaces, live);
      }
    }
  }
  if (s.goodbye) send_all(fd, ifaces, goodbye);
  close(fd);
  return 0;
}

}  // namespace test_mdns
