// The internet settings read from the environment, case by case; the relay choice of a viewer;
// announced address texts.
#include "screen/settings/internet_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/encoding.h"

namespace {

// Two pins of 64 hex digits; kH2 mixes digits with upper-case letters, so the relay list must
// decode them as base::hex_decode does in custom().
const std::string kH1(64, 'a');
const std::string kH2 = std::string(32, '0') + std::string(32, 'F');

// Every variable the configuration reads; SetUp and TearDown unset them all, so each case starts
// from, and leaves behind, an environment without overrides.
const char* const kVars[] = {"VOKRA_DATA", "VOKRA_SCREEN_TEST", "VOKRA_SCREEN_RELAYS",
                             "VOKRA_SCREEN_STUN", "VOKRA_SCREEN_FORCE_RELAY"};

// The relay an "url@pin" entry should parse to: the label "custom" and the hex pin decoded into
// the relay's pin array.
internet::RelayServer custom(std::string url, const std::string& pin_hex) {
  internet::RelayServer r{std::move(url), "custom", {}};
  auto pin = base::hex_decode(pin_hex);
  std::copy(pin->begin(), pin->end(), r.pin.begin());
  return r;
}

// A row with only a name and env expects the built-in relays and STUN servers and no forced relay,
// which is what a row checks when its override must be ignored.
struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  // Nothing: the built-in list.
  std::optional<std::vector<internet::RelayServer>> relays;
  std::optional<std::vector<std::string>> stun;
  bool force_relay = false;
};

class InternetConfigEnvTest : public ::testing::TestWithParam<EnvCase> {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
};

// Empty optionals in the row are filled with the network layer's built-in lists before comparing.
TEST_P(InternetConfigEnvTest, ReadsTheOverridesOnlyInTestMode) {
  const EnvCase& c = GetParam();
  for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
  const auto config = screen::internet_config();
  EXPECT_EQ(config.relays, c.relays.value_or(internet::default_relays()));
  EXPECT_EQ(config.stun, c.stun.value_or(internet::default_stun_servers()));
  EXPECT_EQ(config.force_relay, c.force_relay);
}

using Relays = std::vector<internet::RelayServer>;
using Texts = std::vector<std::string>;

// Trace of StunTrimmedEmptiesDropped: " a:1 , ,b:2 " splits into " a:1 ", " " and "b:2 ", trims to
// "a:1", "" and "b:2", and the empty piece is dropped. The ScreenTest rows other than "1", and
// ForceTrue and ForceBlankOne, show that only the exact text "1" counts, with no trimming; an
// invalid UTF-8 STUN value counts as absent.
INSTANTIATE_TEST_SUITE_P(
    Table, InternetConfigEnvTest,
    ::testing::Values(
        EnvCase{"OutsideTestModeRelaysIgnored", {{"VOKRA_SCREEN_RELAYS", "ws://a:1/x@" + kH1}}},
        EnvCase{"OutsideTestModeOffIgnored", {{"VOKRA_SCREEN_RELAYS", "off"}}},
        EnvCase{"OutsideTestModeForceIgnored", {{"VOKRA_SCREEN_FORCE_RELAY", "1"}}},
        EnvCase{"EmptyDataOff", {{"VOKRA_DATA", ""}, {"VOKRA_SCREEN_RELAYS", "off"}}, Relays{}},
        EnvCase{"EmptyDataBlankOff", {{"VOKRA_DATA", ""}, {"VOKRA_SCREEN_RELAYS", " off "}}, Relays{}},
        EnvCase{"UnicodeBlankOff",
                {{"VOKRA_DATA", ""}, {"VOKRA_SCREEN_RELAYS", "\u3000off\u00a0"}}, Relays{}},
        EnvCase{"EmptyRelaysNone", {{"VOKRA_DATA", ""}, {"VOKRA_SCREEN_RELAYS", ""}}, Relays{}},
        EnvCase{"TwoRelays",
                {{"VOKRA_DATA", "/tmp/x"},
                 {"VOKRA_SCREEN_RELAYS", "ws://a:1/x@" + kH1 + ";ws://b:2/y@" + kH2}},
                Relays{custom("ws://a:1/x", kH1), custom("ws://b:2/y", kH2)}},
        EnvCase{"ScreenTestOne", {{"VOKRA_SCREEN_TEST", "1"}, {"VOKRA_SCREEN_STUN", "a:1"}},
                std::nullopt, Texts{"a:1"}},
        EnvCase{"ScreenTestTrue", {{"VOKRA_SCREEN_TEST", "true"}, {"VOKRA_SCREEN_STUN", "a:1"}}},
        EnvCase{"ScreenTestYes", {{"VOKRA_SCREEN_TEST", "yes"}, {"VOKRA_SCREEN_STUN", "a:1"}}},
        EnvCase{"ScreenTestOneBlank", {{"VOKRA_SCREEN_TEST", "1 "}, {"VOKRA_SCREEN_STUN", "a:1"}}},
        EnvCase{"StunTrimmedEmptiesDropped", {{"VOKRA_DATA", ""}, {"VOKRA_SCREEN_STUN", " a:1 , ,b:2 "}},
                std::nullopt, Texts{"a:1", "b:2"}},
        EnvCase{"StunEmpty", {{"VOKRA_DATA", ""}, {"VOKRA_SCREEN_STUN", ""}}, std::nullopt, Texts{}},
        EnvCase{"StunNotUtf8IsAbsent", {{"VOKRA_DATA", ""}, {"VOKRA_SCREEN_STUN", "a:1\xff"}}},
        EnvCase{"ForceOne", {{"VOKRA_DATA", ""}, {"VOKRA_SCREEN_FORCE_RELAY", "1"}}, std::nullopt,
                std::nullopt, true},
        EnvCase{"ForceTrue", {{"VOKRA_DATA", ""}, {"VOKRA_SCREEN_FORCE_RELAY", "true"}}},
        EnvCase{"ForceBlankOne", {{"VOKRA_DATA", ""}, {"VOKRA_SCREEN_FORCE_RELAY", " 1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two relays, one STUN server and force_relay on; each case checks the picked URLs and that STUN
// and force_relay are copied unchanged.
TEST(PickRelaysTest, KeepsConfiguredRelaysNamedOnceInTheirOrder) {
  screen::InternetConfig config{{custom("ws://a:1/x", kH1), custom("ws://b:2/y", kH2)}, {"s:1"}, true};
  struct Case {
    Texts wanted;
    Texts urls;
  };
  const Case cases[] = {
      {{" ws://b:2/y\t"}, {"ws://b:2/y"}},
      {{"ws://b:2/y", "ws://a:1/x", "ws://b:2/y"}, {"ws://a:1/x", "ws://b:2/y"}},
      {{"ws://c:3/z"}, {}},
      {{"WS://a:1/x"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const auto picked = screen::pick_relays(config, c.wanted);
    EXPECT_EQ(screen::clone_strings(picked), c.urls);
    EXPECT_EQ(picked.stun, config.stun);
    EXPECT_TRUE(picked.force_relay);
  }
  // An empty configuration gives nothing whatever is wanted.
  EXPECT_EQ(screen::clone_strings(screen::pick_relays({{}, {}, false}, {"ws://a:1/x"})), Texts{});
  // The picked entries keep the configuration's own pins.
  EXPECT_EQ(screen::pick_relays(config, {"ws://a:1/x"}).relays, Relays{config.relays[0]});
}

TEST(ParseAddrsTest, KeepsOnlyLiteralAddressesWithPorts) {
  using udp = boost::asio::ip::udp;
  const auto got = screen::parse_addrs({"1.2.3.4:5", "[::1]:6", "host:7", " 1.2.3.4:5", "1.2.3.4",
                                        "1.2.3.4:65536", "1.2.3:5", "[fe80::1%lo]:5", "1.2.3.4:5 ",
                                        "0.0.0.0:0"});
  const std::vector<udp::endpoint> want{
      {boost::asio::ip::make_address("1.2.3.4"), 5},
      {boost::asio::ip::make_address("::1"), 6},
      {boost::asio::ip::make_address("0.0.0.0"), 0},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
