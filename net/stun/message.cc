/*
 * Builds STUN Binding requests and decodes Binding success responses by walking the attribute list
 * that follows the 20-byte header. decode first checks the header. It then hands each
 * MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value to read_address, which unmasks XOR values with the
 * cookie and transaction id taken from the datagram's own header. read_address's Attr result tells
 * the walk whether to use the endpoint or reject the whole datagram.
 */
#include "net/stun/message.h"

#include <sodium.h>

#include <algorithm>

#include "base/crypto/sodium.h"

namespace stun {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

enum class Attr { skip, usable, void_datagram };

// Reads a mapped-address value of at least 8 bytes; `xor_with` is the cookie and id for
// XOR-MAPPED-ADDRESS, nullptr for MAPPED-ADDRESS.
Attr read_address(const std::uint8_t* v, std::size_t len, const std::uint8_t* xor_with,
                  Endpoint& out) {
  const std::uint8_t family = v[1];
  std::uint16_t port = be16(v + 2);
  // Only the upper 16 bits of the cookie mask the port, so port 40000 arrives as 40000 ^ 0x2112.
  if (xor_with) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (family == 1) {
    boost::asio::ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ (xor_with ? xor_with[i] : 0);
    out = Endpoint(boost::asio::ip::address_v4(b), port);
    return Attr::usable;
  }
  if (family == 2) {
    // A family-2 address needs 16 bytes after the 4 bytes of family and port, so a value under 20
    // bytes voids the datagram.
    if (len < 20) return Attr::void_datagram;
    boost::asio::ip::address_v6::bytes_type b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ (xor_with ? xor_with[i] : 0);
    out = Endpoint(boost::asio::ip::address_v6(b), port);
    return Attr::usable;
  }
  return Attr::void_datagram;
}

}  // namespace

Request binding_request() {
  crypto::ensure_sodium();
  Request r;
  randombytes_buf(r.id.data(), r.id.size());
  r.bytes[0] = kBindingRequest >> 8;
  r.bytes[1] = kBindingRequest & 0xff;
  // Bytes 2 and 3 (the length) stay zero from the value-initialized array; bytes 4 to 7 hold
  // kMagicCookie in big-endian order.
  r.bytes[4] = 0x21;
  r.bytes[5] = 0x12;
  r.bytes[6] = 0xA4;
  r.bytes[7] = 0x42;
  std::copy(r.id.begin(), r.id.end(), r.bytes.begin() + 8);
  return r;
}

std::optional<Answer> decode(std::span<const std::uint8_t> d) {
  if (d.size() < kHeaderSize) return std::nullopt;
  // A STUN message starts with two zero bits; together with the cookie check, this turns other
  // datagrams away before any length is trusted.
  if ((d[0] & 0xC0) != 0 || be32(d.data() + 4) != kMagicCookie) return std::nullopt;
  const std::size_t length = be16(d.data() + 2);
  // Bytes past the declared length are ignored, and a length reaching past the datagram rejects
  // it. Because of this, the walk below, which stays within length, never reads beyond d.
  if (d.size() < kHeaderSize + length) return std::nullopt;
  if (be16(d.data()) != kBindingSuccess || length < 4) return std::nullopt;

  Answer a;
  std::copy(d.begin() + 8, d.begin() + 20, a.id.begin());
  // The XOR key of an address: the cookie, then the transaction id (IPv6 uses all 16 bytes).
  const std::uint8_t* xor_key = d.data() + 4;

  std::optional<Endpoint> mapped;
  std::size_t at = kHeaderSize;
  std::size_t remaining = length;
  // remaining counts the declared body bytes not yet walked; more than 3 are needed to read an
  // attribute's type and length.
  while (remaining > 3) {
    const std::uint16_t type = be16(d.data() + at);
    const std::size_t vlen = be16(d.data() + at + 2);
    // A value longer than what remains ends the walk, and any MAPPED-ADDRESS seen so far still
    // stands.
    if (remaining < vlen + 4) break;
    // Address values under 8 bytes are stepped over, like unknown attributes.
    if ((type == kXorMappedAddress || type == kMappedAddress) && vlen >= 8) {
      const bool is_xor = type == kXorMappedAddress;
      Endpoint ep;
      switch (read_address(d.data() + at + 4, vlen, is_xor ? xor_key : nullptr, ep)) {
        case Attr::void_datagram: return std::nullopt;
        case Attr::usable:
          if (is_xor) {
            a.mapped = ep;
            return a;
          }
          mapped = ep;
          break;
        case Attr::skip: break;
      }
    }
    const std::size_t padded = (vlen + 3) / 4 * 4;
    // The step covers the padded value but never more than what remains, so remaining cannot
    // underflow: vlen 9 pads to 12, giving a step of 16.
    const std::size_t step = 4 + std::min(remaining - 4, padded);
    at += step;
    remaining -= step;
  }
  // Reached only when no usable XOR-MAPPED-ADDRESS was found; the last MAPPED-ADDRESS, if any, is
  // the answer.
  if (!mapped) return std::nullopt;
  a.mapped = *mapped;
  return a;
}

}  // namespace stun
