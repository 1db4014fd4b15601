/*
 * Tests the DNS reader and writer on hand-built packets. The cases are a response using name
 * compression across sections, escaped labels and name comparison, a table of malformed second
 * records that must each stop reading after the first, a short header, and a query compared byte
 * for byte.
 */
#include "net/discovery/dns/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hand-built packets: a header, then raw pieces.
Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
             std::uint16_t ar) {
  // The counts fill only the low byte, so each must be below 256; the id is always 0.
  return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags),
          0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
          0, static_cast<std::uint8_t>(ns), 0, static_cast<std::uint8_t>(ar)};
}

void put(Bytes& b, std::initializer_list<int> bytes) {
  for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
}

void put_name(Bytes& b, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
}

// type, class (cache-flush set), ttl, rdlength
void put_fixed(Bytes& b, std::uint16_t type, std::uint32_t ttl, std::uint16_t rdlength) {
  // Class 0x8001 is IN with the cache-flush bit set, which the reader masks back to 1.
  put(b, {type >> 8, type & 0xFF, 0x80, 0x01, static_cast<int>(ttl >> 24),
          static_cast<int>((ttl >> 16) & 0xFF), static_cast<int>((ttl >> 8) & 0xFF),
          static_cast<int>(ttl & 0xFF), rdlength >> 8, rdlength & 0xFF});
}

TEST(DnsMessage, ReadsAnswerAndAdditionalRecordsWithCompression) {
  Bytes p = header(0x8400, 0, 2, 1, 2);
  // The first name starts right after the 12-byte header, at offset 12.
  const std::size_t type_at = p.size();
  put_name(p, {"_vokra", "_udp", "local"});
  put_fixed(p, kTypePtr, 4500, 5);
  put(p, {2, 'a', '1', 0xC0, static_cast<int>(type_at)});  // a1.<type>
  // inst_at is where the a1 label starts, so a pointer to it reads a1._vokra._udp.local.
  const std::size_t inst_at = p.size() - 5;
  // An answer with an unknown type is carried without data.
  put(p, {0xC0, static_cast<int>(type_at)});
  put_fixed(p, 99, 10, 3);
  put(p, {1, 2, 3});
  // The authority section is skipped.
  put(p, {0xC0, static_cast<int>(type_at)});
  put_fixed(p, kTypeA, 10, 4);
  put(p, {9, 9, 9, 9});
  put(p, {0xC0, static_cast<int>(inst_at)});
  put_fixed(p, kTypeSrv, 120, 6 + 2);
  // Port 0xBAC2 is 47810; type_at + 12 skips the 1 + 6 bytes of _vokra and the 1 + 4 of _udp,
  // landing on the local label.
  put(p, {0, 0, 0, 0, 0xBA, 0xC2, 0xC0, static_cast<int>(type_at) + 12});  // host: "local."
  put(p, {0xC0, static_cast<int>(inst_at)});
  // rdlength 9 is 1 + 4 for id=X, 1 for the empty string, and 1 + 2 for ab.
  put_fixed(p, kTypeTxt, 0, 9);
  put(p, {4, 'i', 'd', '=', 'X', 0, 2, 'a', 'b'});

  auto m = read_message(p);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->is_response());
  EXPECT_FALSE(m->fault.has_value());
  // Two answers and two additional records come back; the authority A record is not kept.
  ASSERT_EQ(m->records.size(), 4u);
  EXPECT_EQ(m->records[0].name, "_vokra._udp.local.");
  EXPECT_EQ(m->records[0].target, "a1._vokra._udp.local.");
  EXPECT_EQ(m->records[0].rclass, kClassIn);
  EXPECT_EQ(m->records[1].type, 99);
  EXPECT_EQ(m->records[2].name, "a1._vokra._udp.local.");
  EXPECT_EQ(m->records[2].port, 47810);
  EXPECT_EQ(m->records[2].target, "local.");
  EXPECT_EQ(m->records[3].ttl, 0u);
  EXPECT_EQ(m->records[3].txt, (std::vector<std::string>{"id=X", "", "ab"}));
}

TEST(DnsMessage, LabelsWithDotsStayDistinct) {
  Bytes p = header(0x8400, 0, 1, 0, 0);
  put_name(p, {"a.b", "c\\"});
  put_fixed(p, kTypeA, 1, 4);
  put(p, {1, 2, 3, 4});
  auto m = read_message(p);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->records.size(), 1u);
  EXPECT_EQ(m->records[0].name, "a\\.b.c\\\\.");
  EXPECT_TRUE(name_ends_with("a\\.b.c\\\\.", "c\\\\."));
  // The dot before b. is escaped, so b. is not the parent here.
  EXPECT_FALSE(name_ends_with("a\\.b.", "b."));
  EXPECT_TRUE(names_equal("A1._Vokra._UDP.local.", "a1._vokra._udp.LOCAL."));
}

// Each packet's first record is sound and its second is not: the first is kept, the fault
// reported, and nothing after it read.
struct BadCase {
  const char* what;
  Bytes second;  // the second answer, raw
};

Bytes good_first() {
  Bytes p = header(0x8400, 0, 3, 0, 0);
  put_name(p, {"h", "local"});  // at 12
  put_fixed(p, kTypeA, 120, 4);
  put(p, {127, 0, 0, 1});
  return p;
}

Bytes long_chain() {
  Bytes b;
  // 129 one-letter labels reach step 129 at the final zero, one over the 128-step limit.
  for (int i = 0; i < 129; ++i) put(b, {1, 'x'});
  put(b, {0});
  put_fixed(b, kTypeA, 1, 4);
  put(b, {1, 1, 1, 1});
  return b;
}

Bytes too_long_name() {
  Bytes b;
  for (int i = 0; i < 5; ++i) {
    // Five labels of 60 bytes push the wire count to 305 at the fifth label, over 255.
    b.push_back(60);
    b.insert(b.end(), 60, 'y');
  }
  put(b, {0});
  put_fixed(b, kTypeA, 1, 4);
  put(b, {1, 1, 1, 1});
  return b;
}

class DnsBadRecord : public ::testing::TestWithParam<BadCase> {};

TEST_P(DnsBadRecord, KeepsWhatCameBeforeAndStops) {
  Bytes p = good_first();
  const Bytes& second = GetParam().second;
  p.insert(p.end(), second.begin(), second.end());
  // A sound third record that must not be read.
  put(p, {0xC0, 12});
  put_fixed(p, kTypeA, 120, 4);
  put(p, {10, 0, 0, 1});
  auto m = read_message(p);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->fault.has_value()) << GetParam().what;
  ASSERT_EQ(m->records.size(), 1u) << GetParam().what;
  EXPECT_EQ(m->records[0].name, "h.local.");
}

// 12 header bytes, 9 for h.local., and 10 fixed plus 4 data bytes make 35.
const std::size_t kSecondAt = 12 + 9 + 14;  // where the second record starts

// Traced through the reader: the 0xFFFF pointer targets 0x3FFF and fails as not backwards. The
// header-cut record reads the third record's first bytes as its class, ttl and rdlength, which
// gives an A record of length 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DnsBadRecord,
    ::testing::Values(
        BadCase{"pointer to itself", {0xC0, static_cast<std::uint8_t>(kSecondAt)}},
        BadCase{"pointer forwards", {0xC0, static_cast<std::uint8_t>(kSecondAt + 4), 0, 0}},
        BadCase{"pointer past the packet", {0xFF, 0xFF}},
        BadCase{"extended label type", {0x40, 1, 0}},
        BadCase{"129 labels", long_chain()},
        BadCase{"name over 255 bytes", too_long_name()},
        BadCase{"label past the end", {50, 'a', 'b'}},
        BadCase{"rdlength past the end", {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0x10, 0, 1, 2}},
        BadCase{"A of 3 bytes", {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}},
        BadCase{"AAAA of 4 bytes", {0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}},
        BadCase{"TXT string past its record", {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'}},
        BadCase{"SRV too short", {0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0}},
        BadCase{"SRV name past rdata", {0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0,
                                        1, 3, 'a'}},
        BadCase{"PTR with trailing bytes", {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 7, 7}},
        BadCase{"header cut", {0xC0, 12, 0, 1}}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& c : n) {
        // gtest accepts only letters, digits and underscores in parameter names; the unsigned char
        // cast keeps isalnum defined for bytes above 127.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

TEST(DnsMessage, ShortHeaderFailsAndCountsBeyondThePacketStop) {
  EXPECT_FALSE(read_message(Bytes{0, 0, 0x84, 0, 0, 0}).has_value());
  // The header claims 255 answers but no bytes follow: the header is read, the first record fails,
  // and the fault is set.
  auto m = read_message(header(0x8400, 0, 0xFF, 0, 0));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->records.empty());
  EXPECT_TRUE(m->fault.has_value());
}

TEST(DnsMessage, WritesAQueryItReadsBack) {
  // The escaped dot in a\.b.local. must be written out as the single label a.b.
  auto q = write_query({{"_vokra._udp.local.", kTypePtr}, {"a\\.b.local.", kTypeSrv}});
  ASSERT_TRUE(q.has_value());
  Bytes want = header(0, 2, 0, 0, 0);
  put_name(want, {"_vokra", "_udp", "local"});
  put(want, {0, 12, 0, 1});
  put_name(want, {"a.b", "local"});
  put(want, {0, 33, 0, 1});
  EXPECT_EQ(*q, want);
  EXPECT_FALSE(write_query({{"no-dot", kTypePtr}}).has_value());
  // An empty label between two dots and a 64-byte label both fail in end_label.
  EXPECT_FALSE(write_query({{"a..local.", kTypePtr}}).has_value());
  EXPECT_FALSE(write_query({{std::string(64, 'x') + ".local.", kTypePtr}}).has_value());
}

}  // namespace
}  // namespace dns
