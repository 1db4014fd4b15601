// An anchor that asks a known device to pair again: the space shows revoked, then after the
// 30 s hold connects again (a slow test, run on its own).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>

#include "core/client/channels.h"
#include "core/client/send.h"
#include "core/client/session.h"
#include "core/client/testing/anchor_harness.h"
#include "core/client/testing/fixtures.h"

namespace client {
namespace {

using namespace client::testing;

bool online(Client& c) { return connection_state(c) == ConnectionState::online; }

// The first line of a program's output.
std::string run_program(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

class SyncTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& c : started_) stop_client(rt, *c);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void start(const std::shared_ptr<Client>& c) {
    started_.push_back(c);
    start_session(rt, c);
  }
  // A channel both devices hold the key of.
  static void share_channel(Client& a, Client& b, const std::string& channel) {
    const auto key = random_key();
    ASSERT_TRUE(put_key(a, channel, 1, key));
    ASSERT_TRUE(put_key(b, channel, 1, key));
  }
  static std::string send(Client& c, const std::string& text,
                          std::vector<Attachment> files = {}) {
    SendRequest req;
    req.channel = "obra";
    req.text = text;
    req.files = std::move(files);
    auto id = send_message(c, req);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }
  static std::string db(const Enrolled& d) { return (d.folder / "vokra.db").string(); }

  // The anchor's log lines with "ev" recv and this op, from the device with `key`.
  std::vector<Json> received(AnchorProcess& anchor, const std::string& key, const std::string& op) {
    std::set<int> conns;
    for (auto& j : anchor.events("conn"))
      if (j.value("key", "") == key) conns.insert(j.value("conn", 0));
    std::vector<Json> out;
    for (auto& j : anchor.events("recv"))
      if (conns.contains(j.value("conn", 0)) && j.value("op", "") == op) out.push_back(j);
    return out;
  }

  std::filesystem::path root = temp_folder("session-sync");
  ClientLog log;
  Runtime rt;

 private:
  std::vector<std::shared_ptr<Client>> started_;
};

TEST_F(SyncTest, NeedPairShowsRevokedThenConnectingAgain) {
  AnchorProcess anchor({"--fault", "need-pair-known"});
  ASSERT_TRUE(anchor.ok());
  auto a = enroll(anchor, root / "a", "ana");
  ASSERT_TRUE(a.client);
  start(a.client);
  ASSERT_TRUE(eventually(
      [&] { return connection_state(*a.client) == ConnectionState::revoked; }, 15s));
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] { return connection_state(*a.client) == ConnectionState::connecting; }, 45s));
  EXPECT_GE(std::chrono::steady_clock::now() - since, 29s);
}

}  // namespace
}  // namespace client
