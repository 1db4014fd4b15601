// test-stun --listen ADDR --mode MODE: a STUN server for tests, with its own encoder.
//
// Prints {"port":P}, then {"t_ms":N,"from":"ip:port","len":L} for every request. Modes:
//   reflect          XOR-MAPPED-ADDRESS of the sender
//   fixed=IP:PORT    XOR-MAPPED-ADDRESS of IP:PORT (IPv4)
//   mapped-only      MAPPED-ADDRESS of the sender
//   mapped-then-xor  MAPPED-ADDRESS 192.0.2.1:1, then XOR-MAPPED-ADDRESS of the sender
//   silent           no answer
//   error            a Binding Error Response
//   truncated        a success response whose length runs past the datagram
//   family2-short    XOR-MAPPED-ADDRESS of family 2 with an 8-byte value
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Appends v as two bytes, big-endian; bits above 16 are dropped.
void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

// An IPv4 address attribute; `xored` applies the cookie to port and address.
Bytes address_attr(unsigned type, const sockaddr_in& a, bool xored) {
  // Value: a reserved zero byte, family 1 (IPv4), the port and the address, 8 bytes in all.
  Bytes v = {0, 1};
  unsigned port = ntohs(a.sin_port);
  // Address bytes in network order, as stored in s_addr.
  const unsigned char* ip = reinterpret_cast<const unsigned char*>(&a.sin_addr.s_addr);
  // The STUN magic cookie 0x2112A442: the port is XORed with its top 16 bits and the address with
  // all 4 bytes. Example: port 5000 (0x1388) ^ 0x2112 gives 0x329A.
  const unsigned char cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  put16(v, xored ? port ^ 0x2112 : port);
  for (int i = 0; i < 4; ++i) v.push_back(xored ? ip[i] ^ cookie[i] : ip[i]);
  Bytes out;
  put16(out, type);
  put16(out, static_cast<unsigned>(v.size()));
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Header: type, then the length of attrs plus extra_length, then the request's 16 bytes at offset
// 4 copied back. Example: a 12-byte attribute with extra_length 8 claims 20 bytes while only 12
// follow. main only calls this for requests of at least 20 bytes.
Bytes response(unsigned type, const unsigned char* request, const Bytes& attrs, int extra_length) {
  Bytes out;
  put16(out, type);
  put16(out, static_cast<unsigned>(static_cast<int>(attrs.size()) + extra_length));
  out.insert(out.end(), request + 4, request + 20);  // cookie and transaction id
  out.insert(out.end(), attrs.begin(), attrs.end());
  return out;
}

// Splits at the last colon; atoi gives port 0 for a non-number, and only the address decides the
// result.
bool parse_v4(const std::string& text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<unsigned short>(std::atoi(text.c_str() + colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

int usage() {
  std::fputs("usage: test-stun --listen ADDR --mode reflect|fixed=IP:PORT|mapped-only|mapped-then-xor|"
             "silent|error|truncated|family2-short\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", mode = "reflect";
  // Flags come in pairs; a trailing flag without a value is not read.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--listen") listen = argv[i + 1];
    else if (a == "--mode") mode = argv[i + 1];
    else return usage();
  }
  sockaddr_in local{}, fixed{};
  if (!parse_v4(listen, local)) return usage();
  if (mode.rfind("fixed=", 0) == 0 && !parse_v4(mode.substr(6), fixed)) return usage();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("test-stun: bind");
    return 1;
  }
  // Learns the port the kernel picked when the listen port is 0.
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  std::printf("{\"port\":%u}\n", ntohs(local.sin_port));
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  unsigned char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) continue;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    // Every datagram is logged, even one that gets no answer.
    std::printf("{\"t_ms\":%lld,\"from\":\"%s:%u\",\"len\":%zd}\n", static_cast<long long>(ms), ip,
                ntohs(from.sin_port), n);
    std::fflush(stdout);
    // Only datagrams of at least 20 bytes with type 0x0001 (Binding Request) are answered;
    // anything else is just logged.
    if (n < 20 || buf[0] != 0 || buf[1] != 1) continue;
    Bytes out;
    if (mode == "reflect") {
      // 0x0101 is a Binding Success Response and 0x0020 is XOR-MAPPED-ADDRESS.
      out = response(0x0101, buf, address_attr(0x0020, from, true), 0);
    } else if (mode.rfind("fixed=", 0) == 0) {
      out = response(0x0101, buf, address_attr(0x0020, fixed, true), 0);
    } else if (mode == "mapped-only") {
      out = response(0x0101, buf, address_attr(0x0001, from, false), 0);
    } else if (mode == "mapped-then-xor") {
      // The plain MAPPED-ADDRESS comes first, so a client that takes the first address attribute
      // gets a different address than the sender's.
      sockaddr_in other{};
      parse_v4("192.0.2.1:1", other);
      Bytes attrs = address_attr(0x0001, other, false);
      const Bytes x = address_attr(0x0020, from, true);
      attrs.insert(attrs.end(), x.begin(), x.end());
      out = response(0x0101, buf, attrs, 0);
    } else if (mode == "error") {
      // 0x0111 is a Binding Error Response; its single attribute has type 0x0009 (ERROR-CODE) and
      // a 4-byte value.
      out = response(0x0111, buf, {0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00}, 0);
    } else if (mode == "truncated") {
      out = response(0x0101, buf, address_attr(0x0020, from, true), 8);
    } else if (mode == "family2-short") {
      Bytes attrs = address_attr(0x0020, from, true);
      // Byte 5 is the family, after the 4-byte attribute header and the reserved byte; it is set
      // to 2 while the value stays 8 bytes.
      attrs[5] = 2;
      out = response(0x0101, buf, attrs, 0);
    } else {
      // Any unknown mode behaves as silent.
      continue;  // silent
    }
    ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}
