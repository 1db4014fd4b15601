// The pure parts: a peer's candidates as addresses to try, the punch datagram, hex, and the
// allow list sent to the relay.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>

#include "base/encoding.h"
#include "screen/relay/candidates.h"
#include "screen/relay/registration.h"

namespace {

using screen::relay::peer_candidates;

// Renders each endpoint as address:port so whole lists compare as plain strings.
std::vector<std::string> texts(const std::vector<boost::asio::ip::udp::endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
  return out;
}

TEST(PeerCandidatesTest, SkipsWhatCannotBeDialledAndKeepsBroadcast) {
  proto::Cands c;
  c.srflx = {"127.0.0.1:5000", "0.0.0.0:9000", "192.0.2.7:0", "240.0.0.7:443", "[2001:db8::1]:5000",
             "x", "255.255.255.255:9", "192.0.2.7:5000"};
  c.local = {"192.0.2.7:5000", "127.255.0.1:1", "255.0.0.1:2", "239.0.0.1:3"};
  // Multicast passes here as specified; the Mux refuses to send there.
  EXPECT_EQ(texts(peer_candidates(c)),
            (std::vector<std::string>{"255.255.255.255:9", "192.0.2.7:5000", "239.0.0.1:3"}));
}

// With ten texts in each list, the result is mapped 1 to 8 followed by local 1 to 8, sixteen in
// all.
TEST(PeerCandidatesTest, TakesTheFirstEightOfEachListMappedFirst) {
  proto::Cands c;
  for (int i = 1; i <= 10; ++i) {
    c.srflx.push_back("198.51.100." + std::to_string(i) + ":1");
    c.local.push_back("192.0.2." + std::to_string(i) + ":2");
  }
  const auto got = texts(peer_candidates(c));
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "198.51.100.1:1");
  EXPECT_EQ(got[7], "198.51.100.8:1");
  EXPECT_EQ(got[8], "192.0.2.1:2");
  EXPECT_EQ(got.back(), "192.0.2.8:2");
  // Texts past the eighth are not looked at, even when the first ones were all skipped.
  proto::Cands skipped;
  // Eight unparseable texts fill the window, so the valid ninth is never read and nothing is
  // returned.
  skipped.srflx = std::vector<std::string>(8, "x");
  skipped.srflx.push_back("198.51.100.9:1");
  EXPECT_TRUE(peer_candidates(skipped).empty());
}

TEST(PunchDatagramTest, IsTheByteAndTheNonceBigEndian) {
  // The expected hex is 0x22 followed by the nonce's eight bytes, most significant first: nine
  // bytes in all.
  const auto d = screen::relay::punch_datagram(0x0102030405060708ull);
  EXPECT_EQ(base::hex_encode(d), "220102030405060708");
  EXPECT_EQ(d[0] & 0x40, 0);  // never taken for QUIC
}

TEST(HexLowerTest, TwoDigitsAByte) {
  const std::uint8_t b[] = {0, 171, 16};
  EXPECT_EQ(screen::relay::hex_lower(b), "00ab10");
  EXPECT_EQ(screen::relay::hex_lower({}), "");
}

// Gives the digest allow_list is expected to hold for a key: SHA-256 of the decoded bytes,
// hex-encoded.
std::string digest_of(const std::string& key_hex) {
  auto key = base::hex_decode(key_hex);
  std::uint8_t d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, key->data(), key->size());
  return base::hex_encode(d);
}

// Gives a distinct 32-byte key for each i up to 65535: all 0x5a, with i big-endian in the first
// two bytes, so i = 1 gives 00015a5a….
std::string key_hex(int i) {
  std::vector<std::uint8_t> k(32, 0x5a);
  k[0] = static_cast<std::uint8_t>(i >> 8);
  k[1] = static_cast<std::uint8_t>(i);
  return base::hex_encode(k);
}

TEST(AllowListTest, KeepsDecodableKeysOnceAsSortedDigests) {
  const std::string valid = key_hex(1);
  // Only the exact valid text survives: one digit short, a non-hex "zz" prefix, surrounding
  // whitespace and a "g" each cause the key to be dropped, leaving a single digest.
  EXPECT_EQ(screen::relay::allow_list({valid.substr(1), "zz" + valid.substr(2), valid, " " + valid + "\n",
                                       std::string(valid.size(), 'A').replace(0, 1, "g")}),
            std::vector<std::string>{digest_of(valid)});
  // Upper-case digits name the same key.
  std::string upper = valid;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(screen::relay::allow_list({upper}), std::vector<std::string>{digest_of(valid)});
}

// 300 distinct keys give 300 digests, and the result must be the 256 lowest in sorted order; the
// reversed input shows that input order does not matter.
TEST(AllowListTest, KeepsTheSmallest256) {
  std::vector<std::string> keys, digests;
  for (int i = 0; i < 300; ++i) {
    keys.push_back(key_hex(i));
    digests.push_back(digest_of(keys.back()));
  }
  std::sort(digests.begin(), digests.end());
  digests.resize(256);
  EXPECT_EQ(screen::relay::allow_list(keys), digests);
  std::reverse(keys.begin(), keys.end());
  EXPECT_EQ(screen::relay::allow_list(keys), digests);
}

}  // namespace
