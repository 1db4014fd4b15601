/*
 * Checks parse_relay_entry against a table of items, using a fallback pin of 64 "d" digits, and
 * checks parse_relays' splitting. Expectations join the URL with the lowercase hex of the pin, so
 * an uppercase pin must come back lowercase. An empty expectation means the item must be rejected.
 */
#include "net/internet/relays.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Expects valid hex of exactly the pin's size; the decode result is used unchecked.
relay_signal::Pin pin_of(const std::string& hex) {
  relay_signal::Pin p{};
  auto b = base::hex_decode(hex);
  std::copy(b->begin(), b->end(), p.begin());
  return p;
}

struct EntryCase {
  std::string item;
  std::string want;  // "URL PINHEX", or empty when nothing is read
};

class RelayEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(RelayEntryTest, TakesPinOrDefault) {
  const auto fallback = pin_of(std::string(64, 'd'));
  auto r = internet::parse_relay_entry(GetParam().item, fallback);
  if (GetParam().want.empty()) {
    EXPECT_FALSE(r) << GetParam().item;
    return;
  }
  ASSERT_TRUE(r) << GetParam().item;
  EXPECT_EQ(r->label, "custom");
  EXPECT_EQ(r->url + " " + base::hex_encode(r->pin), GetParam().want);
}

const std::string kD = std::string(64, 'd');
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

INSTANTIATE_TEST_SUITE_P(Table, RelayEntryTest, ::testing::Values(
    EntryCase{"wss://r/marvoth/v1@" + kHex, "wss://r/marvoth/v1 " + kHex},
    EntryCase{"  ws://a/p@" + upper(kHex) + "\t", "ws://a/p " + kHex},
    EntryCase{"ws://a/p@ " + kHex + " ", "ws://a/p " + kHex},
    EntryCase{"wss://b/q", "wss://b/q " + kD},
    EntryCase{"ws://c@" + kHex.substr(1), "ws://c@" + kHex.substr(1) + " " + kD},
    EntryCase{"ws://u@h/p@" + kHex, "ws://u@h/p " + kHex},
    EntryCase{"ws://c@" + kHex.substr(2) + "\xc3\xa1", "ws://c@" + kHex.substr(2) + "\xc3\xa1 " + kD},
    EntryCase{"ftp://c@" + kHex, ""},
    EntryCase{"nonsense@" + kHex.substr(3), ""},
    EntryCase{"   ", ""}));

TEST(ParseRelaysTest, SplitsAtEachSeparatorAndDropsWhatIsUnusable) {
  EXPECT_TRUE(internet::parse_relays("").empty());
  EXPECT_TRUE(internet::parse_relays(" ,; ").empty());
  // ";;" yields an empty item and the ftp item is dropped, leaving two entries.
  auto list = internet::parse_relays("ws://a/p@" + kHex + ", wss://b/q@" + kHex + ";;ftp://x@" + kHex);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].url, "ws://a/p");
  EXPECT_EQ(list[1].url, "wss://b/q");
  // The build carries no relay pin: an entry without its own pin has none to fall back on, and
  // there is no built-in relay.
  if (!internet::default_pin()) {
    EXPECT_TRUE(internet::parse_relays("wss://b/q").empty());
    EXPECT_TRUE(internet::default_relays().empty());
  }
}

}  // namespace
