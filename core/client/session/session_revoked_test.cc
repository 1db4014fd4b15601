// An anchor that asks a known device to pair again: the space shows revoked, then after the
// 30 s hold connects again (a slow test, run on its own).
#include <gtest/gtest.h>

#include "core/client/session/session.h"
#include "core/client/session/testing/anchor_harness.h"

namespace client {
namespace {

using namespace client::testing;

TEST(SessionRevoked, NeedPairShowsRevokedThenConnectingAgain) {
  const auto root = temp_folder("session-revoked");
  ClientLog log;
  Runtime rt;
  AnchorProcess anchor({"--fault", "need-pair-known"});
  ASSERT_TRUE(anchor.ok());
  auto a = enroll(anchor, root / "a", "ana");
  ASSERT_TRUE(a.client);
  // The states are read from the client's events: "connecting" after the hold lasts only as
  // long as the next attempt, before the anchor asks again, and a poll can miss it.
  auto rx = subscribe(*a.client);
  start_session(rt, a.client);
  ASSERT_TRUE(eventually(
      [&] { return connection_state(*a.client) == ConnectionState::revoked; }, 15s));
  const auto since = std::chrono::steady_clock::now();
  (void)drain_states(rx);  // up to and including the first "revoked"
  bool connecting_again = false;
  EXPECT_TRUE(eventually(
      [&] {
        for (auto s : drain_states(rx)) connecting_again = connecting_again || s == ConnectionState::connecting;
        return connecting_again;
      },
      45s));
  EXPECT_GE(std::chrono::steady_clock::now() - since, 29s);
  EXPECT_TRUE(log.count("sesión con el ancla terminada") == 0);
  stop_client(rt, *a.client);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace client
