// join: the typed path's host texts, and the answers that come before any pairing.
#include "app/commands/join.h"

#include <gtest/gtest.h>

#include "app/commands/testing_dispatch.h"

namespace {

using Texts = std::vector<std::string>;

struct CandidateCase {
  const char* text;
  Texts want;
};
class JoinNameCandidatesTest : public ::testing::TestWithParam<CandidateCase> {};
TEST_P(JoinNameCandidatesTest, InLookUpOrder) {
  EXPECT_EQ(commands::join_name_candidates(GetParam().text), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Table, JoinNameCandidatesTest, ::testing::Values(
    CandidateCase{"srv", {"srv:47810", "srv.local:47810"}},
    CandidateCase{"192.168.1.20", {"192.168.1.20:47810"}},
    CandidateCase{"srv.example", {"srv.example:47810"}},
    CandidateCase{"srv:5000", {"srv:5000"}},
    CandidateCase{"127.0.0.1:4000", {"127.0.0.1:4000"}},
    CandidateCase{"Acme Corp", {}},
    CandidateCase{"srv\t2", {}},
    CandidateCase{"", {}}));

struct HostsCase {
  Texts hosts;
  std::uint16_t port;
  Texts want;
};
class KeepAnchorHostsTest : public ::testing::TestWithParam<HostsCase> {};
TEST_P(KeepAnchorHostsTest, OnlyTheAnchorsPortAndNoRepeats) {
  EXPECT_EQ(commands::keep_anchor_hosts(GetParam().hosts, GetParam().port), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Table, KeepAnchorHostsTest, ::testing::Values(
    HostsCase{{"srv:47810", "srv.local:47810"}, 47810, {"srv:47810", "srv.local:47810"}},
    HostsCase{{"srv:47810", "srv.local:47810", "office:5000"}, 5000, {"office:5000"}},
    HostsCase{{"a:5000", "a:5000", "b:5000", "a:5000"}, 5000, {"a:5000", "b:5000", "a:5000"}},
    // The port is the end of the text, not a part of a longer number.
    HostsCase{{"a:15000", "a:5000"}, 5000, {"a:5000"}},
    HostsCase{{}, 47810, {}}));

class JoinRowTest : public apptest::DispatchTest {};

// No text names an IPv4 host: blanks, a company name nobody announces, nothing, an IPv6
// literal (its look-up answers IPv6 only); nothing pairs.
TEST_F(JoinRowTest, NoCandidateIsUnreachable) {
  for (const char* host : {R"("   ")", R"("Acme Corp")", "null", R"("[::1]:47810")"}) {
    EXPECT_EQ(said("join", std::string(R"({"anchor":null,"host":)") + host + R"(,"code":"12345678","name":"Eva"})"),
              "unreachable err")
        << host;
  }
  EXPECT_EQ(said("join", R"({"anchor":"no-such-anchor","code":"12345678","name":"Eva"})"), "unreachable err");
}

}  // namespace
