// On the lab's small internet (scripts/nat-lab: site A behind a cone NAT, site B behind a
// symmetric one, STUN and relay servers on the public network): what the sites learn of
// themselves, and a listener at site A registered at the relay with its public address.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "net/identity/generate.h"
#include "net/internet/testing/test_relay.h"
#include "net/internet/testing/test_stun.h"

namespace {

using internet::testing::TestRelay;
using internet::testing::TestStun;

std::string tool() {
  const char* bin = std::getenv("VOKRA_BIN");
  return std::string(bin ? bin : "build/bin") + "/vokra-core-tool";
}

// The standard output of a shell command; its wait status in `status`.
std::string output_of(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

class NatLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = TestStun::start("198.18.0.1:3478");
    auto b = TestStun::start("198.18.0.2:3478");
    ASSERT_TRUE(a && b);
    stun_a_ = std::move(*a);
    stun_b_ = std::move(*b);
  }
  std::unique_ptr<TestStun> stun_a_, stun_b_;
};

TEST_F(NatLabTest, SitesLearnTheirNatKind) {
  const std::string gather = " " + tool() + " gather 198.18.0.1:3478 198.18.0.2:3478";
  const std::string a = output_of("lab-exec siteA" + gather);
  EXPECT_NE(a.find(R"("nat":"cone")"), std::string::npos) << a;
  EXPECT_NE(a.find(R"("srflx":["198.18.0.11:)"), std::string::npos) << a;
  EXPECT_EQ(a.find(R"(",")"), std::string::npos) << a;  // one srflx only
  const std::string b = output_of("lab-exec siteB" + gather);
  EXPECT_NE(b.find(R"("nat":"symmetric")"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("srflx":["198.18.0.12:)"), std::string::npos) << b;
  EXPECT_NE(b.find(R"(","198.18.0.12:)"), std::string::npos) << b;
}

TEST_F(NatLabTest, AListenerBehindTheConeNatGoesOnlineWithItsPublicAddress) {
  auto relay = TestRelay::start({{}, {"--listen", "198.18.0.1:0"}, false});
  ASSERT_TRUE(relay) << relay.error().display();
  auto fresh = identity::generate_identity_pkcs8();
  ASSERT_TRUE(fresh);
  const std::string id_path = ::testing::TempDir() + "nat_lab_identity.pk8";
  std::ofstream(id_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(fresh->pkcs8.data()), static_cast<std::streamsize>(fresh->pkcs8.size()));
  int status = -1;
  const std::string out = output_of(
      "lab-exec siteA env VOKRA_DATA= VOKRA_SCREEN_RELAYS=" + (*relay)->setting() +
      " VOKRA_SCREEN_STUN=198.18.0.1:3478,198.18.0.2:3478 " + tool() + " relay-host --identity " + id_path +
      " --seconds 4",
      &status);
  EXPECT_EQ(status, 0) << "relay-host did not end cleanly";
  const std::string online_prefix = R"({"status":[{"url":")" + (*relay)->url() +
                                    R"(","region":"custom","state":"online","public":"198.18.0.11:)";
  const auto at = out.find(online_prefix);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(R"(","nat":"cone","error":""}]})", at), std::string::npos) << out;
}

}  // namespace
