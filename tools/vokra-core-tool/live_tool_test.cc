// The live-session commands as users run them: vokra-core-tool on data folders of their own
// against a real test-anchor child, for a link to another own device and for direct
// conversations started from either side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

#include "core/client/messaging/send.h"
#include "core/client/meta.h"
#include "core/client/session/session.h"
#include "core/client/session/testing/anchor_harness.h"

namespace {

using namespace client::testing;
namespace fs = std::filesystem;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The store of the data folder's only space.
fs::path store_of(const fs::path& data) {
  const auto listed = run_tool(data, "spaces-list").out;
  const auto tab1 = listed.find('\t'), tab2 = listed.find('\t', tab1 + 1);
  return data / listed.substr(tab1 + 1, tab2 - tab1 - 1) / "vokra.db";
}

// The keys of the devices a directory body lists for `person`.
std::set<std::string> devices_of(const Json& body, const std::string& person) {
  std::set<std::string> out;
  for (const auto& d : body["devices"])
    if (d.value("person", "") == person && !d.value("revoked", false)) out.insert(d.value("key", ""));
  return out;
}

std::set<std::string> stored_devices(const fs::path& db, const std::string& person) {
  const auto text = sqlite(db, "SELECT v FROM meta WHERE k='" + std::string(client::kMetaDirectory) + "'");
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.contains("body")) return {};
  return devices_of(j["body"], person);
}

std::set<std::string> anchor_devices(const AnchorProcess& anchor, const std::string& person) {
  std::ifstream in(anchor.state() / "spaces" / anchor.space() / "space.json");
  auto j = Json::parse(in, nullptr, false);
  if (j.is_discarded()) return {};
  return devices_of(j["directory"], person);
}

std::set<int> connections_of(const AnchorProcess& anchor, const std::string& key) {
  std::set<int> conns;
  for (auto& j : anchor.events("conn"))
    if (j.value("key", "") == key) conns.insert(j.value("conn", 0));
  return conns;
}

// Pushes the anchor received from the connections of the device `key`.
std::size_t pushes_by(const AnchorProcess& anchor, const std::string& key) {
  const auto conns = connections_of(anchor, key);
  std::size_t n = 0;
  for (auto& j : anchor.events("recv"))
    n += conns.contains(j.value("conn", 0)) && j.value("op", "") == "push";
  return n;
}

// Starts the admin's session, waits for its default channel and writes `n` messages there
// for the anchor; true when all were written.
bool write_in_general(Runtime& rt, const Enrolled& admin, int n) {
  start_session(rt, admin.client);
  if (!eventually([&] { return meta(*admin.client, client::kMetaGeneralDone) == "1"; }, 20s)) {
    ADD_FAILURE() << "no default channel";
    return false;
  }
  const auto general = sqlite(admin.folder / "vokra.db",
                              "SELECT id FROM channels WHERE json_extract(json,'$.name')='general'");
  for (int i = 0; i < n; ++i) {
    client::SendRequest req;
    req.channel = general;
    req.text = "hola " + std::to_string(i);
    auto sent = client::send_message(*admin.client, req);
    if (!sent) {
      ADD_FAILURE() << sent.error().display();
      return false;
    }
  }
  admin.client->push_wake.notify();
  return true;
}

// Sets VOKRA_DATA for the scope, restoring the earlier value after.
class DataEnv {
 public:
  explicit DataEnv(const fs::path& data) {
    if (const char* v = std::getenv("VOKRA_DATA")) before_ = v;
    ::setenv("VOKRA_DATA", data.c_str(), 1);
  }
  ~DataEnv() {
    if (before_) {
      ::setenv("VOKRA_DATA", before_->c_str(), 1);
    } else {
      ::unsetenv("VOKRA_DATA");
    }
  }
  DataEnv(const DataEnv&) = delete;
  DataEnv& operator=(const DataEnv&) = delete;

 private:
  std::optional<std::string> before_;
};

class ToolLive : public ::testing::Test {
 protected:
  // Devices of this process keep their keys under a folder of the test's own.
  void SetUp() override { ::setenv("VOKRA_DATA", (root / "process").c_str(), 1); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root = temp_folder("tool-live");
};

TEST_F(ToolLive, AFolderJoinedWithADeviceLinkIsAnotherDeviceOfThatPerson) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  const fs::path first = root / "first", second = root / "second";
  Runtime rt;
  auto a = enroll(anchor, root / "process" / "a", "Ana", "admin");
  auto m = enroll_in_data(anchor, first, "Marta");
  ASSERT_TRUE(a.client && m.client);
  m.client.reset();

  // The admin's default channel holds two messages before the second device exists.
  ASSERT_TRUE(write_in_general(rt, a, 2));

  auto made = run_tool(first, "device-link --space " + anchor.space());
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string link = trimmed(made.out);
  ASSERT_EQ(link.rfind("vokra://join#", 0), 0u) << link;

  // The first device stays live while the second joins: the anchor's push tells it.
  auto live = [&] {
    DataEnv env(first);
    return client::open({m.folder, "Marta", "linux", "Vokra test"});
  }();
  ASSERT_TRUE(live) << live.error().display();
  start_session(rt, *live);
  ASSERT_TRUE(eventually(
      [&] { return client::connection_state(**live) == client::ConnectionState::online; }, 15s));

  const auto persons = anchor.command({{"cmd", "state"}})["counts"]["persons"];
  auto joined = run_tool(second, "join --link '" + link + "' --name 'Marta portátil'");
  ASSERT_EQ(joined.code, 0) << joined.err;
  auto out = Json::parse(joined.out, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << joined.out;
  EXPECT_EQ(out.value("space", ""), anchor.space());
  EXPECT_EQ(out.value("person", ""), m.person);
  const fs::path second_db = store_of(second);
  EXPECT_EQ(sqlite(second_db, "SELECT v FROM meta WHERE k='" + std::string(client::kMetaPerson) + "'"),
            m.person);

  // The link was for a device, not for a new person.
  const auto at_anchor = anchor_devices(anchor, m.person);
  ASSERT_EQ(at_anchor.size(), 2u);
  EXPECT_TRUE(at_anchor.contains(m.key));
  EXPECT_EQ(stored_devices(second_db, m.person), at_anchor);
  EXPECT_EQ(anchor.command({{"cmd", "state"}})["counts"]["persons"], persons);
  auto live_devices = [&] {
    std::set<std::string> keys;
    if (auto d = client::directory(**live))
      for (const auto& dev : d->devices)
        if (dev.person == m.person && !dev.revoked) keys.insert(dev.key);
    return keys;
  };
  EXPECT_TRUE(eventually([&] { return live_devices() == at_anchor; }, 15s));
  EXPECT_TRUE(eventually([&] { return stored_devices(m.folder / "vokra.db", m.person) == at_anchor; }, 5s));
  stop_client(rt, **live);
  live->reset();

  // Both folders come online and hold the same directory of that person after a sync.
  for (const auto& data : {first, second}) {
    auto synced = run_tool(data, "sync --timeout 20");
    ASSERT_EQ(synced.code, 0) << data << ": " << synced.err;
    EXPECT_EQ(synced.out.rfind(anchor.space() + " online cursor=", 0), 0u) << synced.out;
    EXPECT_EQ(stored_devices(store_of(data), m.person), at_anchor) << data;
  }
  // The new device is given the channel's key, so it reads what was written before it came.
  std::string count;
  EXPECT_TRUE(eventually(
      [&] {
        (void)run_tool(second, "sync --timeout 20");
        count = sqlite(second_db, "SELECT count(*) FROM messages");
        return count == "2";
      },
      20s))
      << count;
  stop_client(rt, *a.client);
}

TEST_F(ToolLive, DirectConversationFromBothSidesIsOneChannel) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  const fs::path da = root / "a", db = root / "b";
  auto a = enroll_in_data(anchor, da, "Ana", "admin");
  auto b = enroll_in_data(anchor, db, "Bea");
  ASSERT_TRUE(a.client && b.client);
  b.client.reset();

  // A history long enough that B's first session is still catching up once it is online.
  Runtime rt;
  constexpr int kHistory = 300;
  ASSERT_TRUE(write_in_general(rt, a, kHistory));
  ASSERT_TRUE(eventually(
      [&] { return anchor.command({{"cmd", "state"}})["counts"]["events"] >= kHistory + 2; }, 60s));
  stop_client(rt, *a.client);
  a.client.reset();

  auto expected = run_tool(root / "none", "dm-id " + a.person + " " + b.person);
  ASSERT_EQ(expected.code, 0) << expected.err;
  const std::string id = trimmed(expected.out);
  ASSERT_FALSE(id.empty());

  auto made = run_tool(da, "create-channel --space " + anchor.space() + " --kind dm --member " + b.person);
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(trimmed(made.out), id);

  // B's first session: the conversation A started is found, and nothing is sent for it.
  auto back = run_tool(db, "create-channel --space " + anchor.space() + " --kind dm --member " + a.person);
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(trimmed(back.out), id);
  EXPECT_EQ(connections_of(anchor, b.key).size(), 1u);
  EXPECT_EQ(pushes_by(anchor, b.key), 0u);
  const auto key_sql = "SELECT key FROM keys WHERE channel='" + id + "' AND epoch=0";
  const auto a_key = sqlite(store_of(da), key_sql);
  EXPECT_FALSE(a_key.empty());
  EXPECT_EQ(sqlite(store_of(db), key_sql), a_key);
}

}  // namespace
