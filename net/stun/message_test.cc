/*
 * Table-driven tests of the STUN decoder, plus checks of the request bytes and of the pending
 * table from probe.h. Helper functions assemble datagrams byte by byte. attr pads a value to four
 * bytes, and message prepends a header carrying the magic cookie and the fixed id kId. Its
 * length_delta lets a case misstate the body length. Each DecodeCase gives the expected "ip:port"
 * text (IPv6 in brackets) or nullptr when decode must give nothing.
 */
#include "net/stun/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "net/stun/probe.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every message built here carries this id, so DecodeTest can check that decode copies it and
// PendingTableTest can match it.
const Bytes kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// An attribute with its value padded to four bytes.
Bytes attr(unsigned type, Bytes value) {
  Bytes b;
  put16(b, type);
  put16(b, static_cast<unsigned>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// A family-1 value in the clear, port then the four address bytes, under type 0x0001.
Bytes mapped_v4(unsigned port, Bytes ip) {
  Bytes v = {0, 1};
  put16(v, port);
  v.insert(v.end(), ip.begin(), ip.end());
  return attr(0x0001, v);
}

// 203.0.113.5:40000 under the XOR of the cookie.
Bytes xor_v4() {
  Bytes v = {0, 1};
  // The port is masked with the cookie's top half and the address bytewise with the whole cookie,
  // mirroring read_address.
  put16(v, 40000 ^ 0x2112);
  const Bytes ip = {203, 0, 113, 5}, cookie = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) v.push_back(ip[i] ^ cookie[i]);
  return attr(0x0020, v);
}

// length_delta changes only the length field, not the body, so a positive delta makes the declared
// length run past the datagram.
Bytes message(unsigned type, const std::vector<Bytes>& attrs, int length_delta = 0) {
  Bytes body;
  for (const auto& a : attrs) body.insert(body.end(), a.begin(), a.end());
  Bytes b;
  put16(b, type);
  put16(b, static_cast<unsigned>(static_cast<int>(body.size()) + length_delta));
  b.insert(b.end(), {0x21, 0x12, 0xA4, 0x42});
  b.insert(b.end(), kId.begin(), kId.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

struct DecodeCase {
  const char* name;
  Bytes datagram;
  const char* want;  // "ip:port", or nullptr when nothing decodes
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, FollowsTheWalk) {
  auto a = stun::decode(GetParam().datagram);
  if (!GetParam().want) {
    EXPECT_FALSE(a) << GetParam().name;
    return;
  }
  ASSERT_TRUE(a) << GetParam().name;
  EXPECT_EQ(Bytes(a->id.begin(), a->id.end()), kId);
  // Brackets are added for IPv6 so the wanted text stays unambiguous next to the port.
  std::string text = a->mapped.address().is_v6() ? "[" + a->mapped.address().to_string() + "]"
                                                 : a->mapped.address().to_string();
  EXPECT_EQ(text + ":" + std::to_string(a->mapped.port()), GetParam().want) << GetParam().name;
}

// An IPv6 mask uses the cookie followed by the 12 id bytes, 16 in all; the port still uses only
// the cookie's top half.
Bytes xor_v6() {
  Bytes v = {0, 2};
  put16(v, 443 ^ 0x2112);
  Bytes ip(16, 0);
  ip[0] = 0x20;
  ip[1] = 0x01;
  ip[2] = 0x0d;
  ip[3] = 0xb8;
  ip[15] = 1;
  Bytes key = {0x21, 0x12, 0xA4, 0x42};
  key.insert(key.end(), kId.begin(), kId.end());
  for (int i = 0; i < 16; ++i) v.push_back(ip[i] ^ key[i]);
  return attr(0x0020, v);
}

// Overwrites one byte; "bad cookie" changes byte 4, and "top bits set" puts 0x41 in byte 0, whose
// 0x40 bit fails the check.
Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

Bytes plus(Bytes b, Bytes tail) {
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeTest, ::testing::Values(
    DecodeCase{"xor", message(0x0101, {xor_v4()}), "203.0.113.5:40000"},
    DecodeCase{"xor v6", message(0x0101, {xor_v6()}), "[2001:db8::1]:443"},
    DecodeCase{"mapped then xor", message(0x0101, {mapped_v4(1, {9, 9, 9, 9}), xor_v4()}),
               "203.0.113.5:40000"},
    DecodeCase{"last mapped wins",
               message(0x0101, {mapped_v4(1, {1, 1, 1, 1}), mapped_v4(2, {2, 2, 2, 2})}),
               "2.2.2.2:2"},
    DecodeCase{"xor family 2 short voids",
               message(0x0101, {mapped_v4(1, {1, 1, 1, 1}), attr(0x0020, {0, 2, 0, 0, 1, 2, 3, 4})}),
               nullptr},
    DecodeCase{"family 3 voids", message(0x0101, {attr(0x0001, {0, 3, 0, 1, 1, 2, 3, 4}), xor_v4()}),
               nullptr},
    DecodeCase{"short value skipped",
               message(0x0101, {attr(0x0020, {0, 1, 0, 1, 1, 2, 3}), mapped_v4(7, {7, 7, 7, 7})}),
               "7.7.7.7:7"},
    DecodeCase{"other attributes skipped",
               message(0x0101, {attr(0x8022, {'c', 'o', 't', 'u', 'r', 'n'}), xor_v4()}),
               "203.0.113.5:40000"},
    DecodeCase{"length past the end", message(0x0101, {xor_v4()}, 4), nullptr},
    DecodeCase{"trailing bytes ignored", plus(message(0x0101, {xor_v4()}), {1, 2, 3}),
               "203.0.113.5:40000"},
    DecodeCase{"error response", message(0x0111, {xor_v4()}), nullptr},
    DecodeCase{"request", message(0x0001, {}), nullptr},
    DecodeCase{"success without attributes", message(0x0101, {}), nullptr},
    DecodeCase{"bad cookie", with(message(0x0101, {xor_v4()}), 4, 0x22), nullptr},
    DecodeCase{"top bits set", with(message(0x0101, {xor_v4()}), 0, 0x41), nullptr},
    DecodeCase{"shorter than a header", Bytes(19, 0), nullptr},
    // A value length past what remains ends the walk; what was remembered stands.
    DecodeCase{"attribute overruns", message(0x0101, {mapped_v4(5, {5, 5, 5, 5}),
                                                      Bytes{0x00, 0x20, 0x00, 0x40}}),
               "5.5.5.5:5"},
    // A value length of 9 advances by 12 past the padded value.
    DecodeCase{"padding", message(0x0101, {attr(0x0001, {0, 1, 0, 3, 3, 3, 3, 3, 0}),
                                           attr(0x0020, {0, 1, 0x21, 0x12 ^ 9, 0x21, 0x12, 0xA4, 0x42})}),
               "0.0.0.0:9"}));

// Bytes 0 to 7 are type 0x0001, length 0 and the cookie, with the id following; two calls giving
// different ids show the id is drawn on each call.
TEST(BindingRequestTest, TwentyBytesWithFreshId) {
  auto a = stun::binding_request();
  auto b = stun::binding_request();
  EXPECT_EQ(base::hex_encode(std::span(a.bytes).first(8)), "000100002112a442");
  EXPECT_TRUE(std::equal(a.id.begin(), a.id.end(), a.bytes.begin() + 8));
  EXPECT_NE(a.id, b.id);
  // Our own request is not an answer.
  EXPECT_FALSE(stun::decode(a.bytes));
}

TEST(PendingTableTest, MatchesByIdOnceAndClosesReplacedSlots) {
  boost::asio::io_context io;
  stun::PendingTable table;
  stun::TxId id;
  std::copy(kId.begin(), kId.end(), id.begin());
  auto first = std::make_shared<stun::ReplySlot>(io, 1);
  auto second = std::make_shared<stun::ReplySlot>(io, 1);
  // Entering the same id a second time closes the first slot, and only the second can receive the
  // answer.
  table.enter(id, first);
  table.enter(id, second);
  EXPECT_FALSE(first->is_open());
  // A decodable answer with a pending id returns true, removes the entry and sends the mapped
  // endpoint into the slot.
  EXPECT_TRUE(table.offer(message(0x0101, {xor_v4()})));
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(second->ready());
  // A late answer matches nothing; a non-answer is reported as such.
  EXPECT_TRUE(table.offer(message(0x0101, {xor_v4()})));
  // Thirty bytes of 0x40 fail the top-bits check, so offer reports a non-answer.
  EXPECT_FALSE(table.offer(Bytes(30, 0x40)));
}

}  // namespace
