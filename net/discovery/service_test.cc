/*
 * Table tests for props_from_txt, one case per parsing or UTF-8 rule, plus direct tests of address
 * filtering and ordering and of the service-type check.
 */
#include "net/discovery/service.h"

#include <gtest/gtest.h>

namespace lan {
namespace {

namespace ip = boost::asio::ip;

// what both describes the case and, through the name generator below, names the test.
struct PropsCase {
  const char* what;
  std::vector<std::string> txt;
  std::map<std::string, std::string> want;
};
class PropsTest : public ::testing::TestWithParam<PropsCase> {};

TEST_P(PropsTest, MapsTxtStrings) { EXPECT_EQ(props_from_txt(GetParam().txt), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Table, PropsTest,
    ::testing::Values(
        PropsCase{"key without value", {"priv", "id=X"}, {{"id", "X"}, {"priv", ""}}},
        PropsCase{"empty value", {"n="}, {{"n", ""}}},
        PropsCase{"last occurrence wins", {"n=A", "n=B"}, {{"n", "B"}}},
        PropsCase{"value keeps further =", {"k=a=b"}, {{"k", "a=b"}}},
        PropsCase{"empty string and key skipped", {"", "=v"}, {}},
        PropsCase{"valid UTF-8 kept", {"n=Caf\xC3\xA9 \xF0\x9F\x98\x80"},
                  {{"n", "Caf\xC3\xA9 \xF0\x9F\x98\x80"}}},
        PropsCase{"lone continuation", {"n=\x80"}, {{"n", ""}}},
        PropsCase{"cut sequence", {"n=ab\xC3"}, {{"n", ""}}},
        PropsCase{"overlong", {"n=\xC0\xAF"}, {{"n", ""}}},
        PropsCase{"surrogate", {"n=\xED\xA0\x80"}, {{"n", ""}}},
        PropsCase{"above U+10FFFF", {"n=\xF4\x90\x80\x80"}, {{"n", ""}}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "last occurrence wins"
      // becomes "last_occurrence_wins"; the cast keeps isalnum defined for bytes above 0x7F.
      std::string n = info.param.what;
      for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

TEST(ServiceAddrs, DropsLinkLocalSortsAndRemovesDuplicates) {
  std::vector<ip::address> in = {
      ip::make_address("::1"),        ip::make_address("192.168.1.9"), ip::make_address("fe80::1"),
      ip::make_address("10.0.0.1"),   ip::make_address("2001:db8::1"), ip::make_address("10.0.0.1"),
      ip::make_address("febf::1"),    ip::make_address("fec0::1"),
  };
  std::vector<std::string> got;
  for (const auto& ep : service_addrs(in, 47810)) {
    got.push_back(ep.address().to_string() + " " + std::to_string(ep.port()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1 47810", "192.168.1.9 47810", "::1 47810",
                                           "2001:db8::1 47810", "fec0::1 47810"}));
  auto scoped = ip::make_address_v6("2001:db8::2");
  scoped.scope_id(3);
  // A scope id on the input must not survive into the reported endpoint.
  EXPECT_EQ(service_addrs({scoped}, 1).front().address().to_v6().scope_id(), 0u);
}

TEST(ServiceType, OnlyUdpOrTcpUnderLocal) {
  EXPECT_TRUE(valid_service_type("_vokra._udp.local."));
  EXPECT_TRUE(valid_service_type("_x._tcp.local."));
  // Rejected: a missing trailing dot, another domain, and the suffix alone with no service label.
  EXPECT_FALSE(valid_service_type("_vokra._udp.local"));
  EXPECT_FALSE(valid_service_type("_vokra._udp.example."));
  EXPECT_FALSE(valid_service_type("._udp.local."));
}

}  // namespace
}  // namespace lan
