// Nearby anchors: each client's table fed with injected announcements and a replaced clock,
// merged across the spaces of a real registry.
#include "core/spaces/nearby.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/client/codec.h"
#include "core/client/meta.h"
#include "core/model/names.h"
#include "core/store/rows.h"
#include "net/identity/identity.h"

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// A steady clock that moves only when a test advances g_now. It is installed as the nearby clock
// for every test.
std::chrono::steady_clock::time_point g_now{std::chrono::hours(1)};
std::chrono::steady_clock::time_point test_now() { return g_now; }

lan::Found anchor(std::string id, std::map<std::string, std::string> props,
                  std::vector<udp::endpoint> addrs = {}) {
  // emplace keeps any role the caller already gave.
  props.emplace("role", "anchor");
  return lan::Found{std::move(id), std::move(addrs), std::move(props)};
}

class NearbyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vokra-nearby-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VOKRA_DATA", (root_ / "data").c_str(), 1);
    client::set_nearby_clock(&test_now);
    auto reg = spaces::load(root_ / "data", "host", "linux", "Vokra test");
    ASSERT_TRUE(reg) << reg.error().display();
    reg_ = *reg;
  }
  void TearDown() override {
    client::set_nearby_clock(nullptr);
    reg_.reset();
    fs::remove_all(root_);
  }

  // A joined space named `name` whose anchor key is `key`.
  spaces::ClientHandle add(const std::string& id, const std::string& name, const std::string& key) {
    // Each call gets a fresh pending space, because adopt_pending below moved the previous one
    // into the list.
    auto c = spaces::pending_or_create(*reg_);
    EXPECT_TRUE(c);
    model::SpaceInfo info;
    info.id = id;
    info.name = name;
    info.space_key = std::string(64, '1');
    info.anchor_key = key;
    {
      std::lock_guard lock((*c)->store_mutex());
      EXPECT_TRUE(store::meta_put((*c)->db(), client::kMetaSpace, info.serialize()));
    }
    EXPECT_TRUE(spaces::adopt_pending(*reg_, id));
    return *c;
  }

  fs::path root_;
  std::shared_ptr<spaces::SpaceRegistry> reg_;
};

TEST_F(NearbyTest, AnnouncementsMakeEntries) {
  auto c = add("s1", "Acme", std::string(64, 'a'));
  auto rx = client::subscribe(*c);
  const udp::endpoint a1(make_address("192.0.2.1"), 47810), a2(make_address("::1"), 1);
  // None of these four makes an entry or a note: a role differing by case, a role with a trailing
  // space, no role at all, and a Gone for an id never added.
  client::on_lan_service(*c, lan::Found{"x", {}, {{"role", "Anchor"}}});
  client::on_lan_service(*c, lan::Found{"y", {}, {{"role", "anchor "}}});
  client::on_lan_service(*c, lan::Found{"z", {}, {{"n", "Acme"}}});
  client::on_lan_service(*c, lan::Gone{"z"});
  EXPECT_FALSE(rx.try_receive());
  EXPECT_TRUE(client::nearby_entries(*c).empty());

  client::on_lan_service(*c, anchor("bare", {}));
  client::on_lan_service(*c, anchor("p0", {{"n", "Zeta"}, {"priv", "0"}}));
  client::on_lan_service(*c, anchor("p1", {{"n", "Zeta"}, {"priv", "1"}}));
  client::on_lan_service(*c, anchor("pt", {{"n", ""}, {"priv", "true"}}, {a1}));
  client::on_lan_service(*c, anchor("pt", {{"n", ""}, {"priv", "true"}, {"h", "pc"}}, {a2}));
  int notes = 0;
  while (auto r = rx.try_receive()) notes += r->index() == 0;
  EXPECT_EQ(notes, 5);
  auto all = client::nearby_entries(*c);
  // There are four entries because the second "pt" replaces the first, along with its host and
  // address.
  ASSERT_EQ(all.size(), 4u);
  // With no priv property the entry is private. Of the values tried, only "1" is private as well.
  EXPECT_EQ(all[0].serialize(),
            R"({"id":"bare","name":"","host":"","space":"","addrs":[],"name_hash":"",)"
            R"("private":true})");
  EXPECT_FALSE(all[1].is_private);
  EXPECT_TRUE(all[2].is_private);
  EXPECT_EQ(all[3].serialize(),
            R"({"id":"pt","name":"","host":"pc","space":"","addrs":["[::1]:1"],"name_hash":"",)"
            R"("private":false})");
}

TEST_F(NearbyTest, EntriesGoStaleAndTheTableIsCapped) {
  auto c = add("s1", "Acme", std::string(64, 'a'));
  client::on_lan_service(*c, anchor("old", {{"n", "Old"}}));
  // This sets the staleness boundary: an entry 900 s old is dropped, while one 899 s old is kept.
  g_now += std::chrono::seconds(1);
  client::on_lan_service(*c, anchor("new", {{"n", "New"}}));
  g_now += std::chrono::seconds(899);
  EXPECT_EQ(client::nearby_entries(*c).size(), 1u);  // "old" at 900 s, "new" at 899 s
  EXPECT_EQ(client::nearby_entries(*c)[0].id, "new");

  // "new" plus these 255 ids fill the table to 256 entries.
  for (int i = 0; i < 255; ++i) {
    g_now += std::chrono::milliseconds(1);
    client::on_lan_service(*c, anchor("id" + std::to_string(1000 + i), {}));
  }
  client::on_lan_service(*c, anchor("new", {{"n", "Renewed"}}));  // refreshes, evicts nothing
  ASSERT_EQ(client::nearby_entries(*c).size(), 256u);
  // A 257th id drops one entry, so the count stays at 256.
  client::on_lan_service(*c, anchor("last", {}));
  auto entries = client::nearby_entries(*c);
  ASSERT_EQ(entries.size(), 256u);
  EXPECT_EQ(entries.front().id, "id1001");  // id1000 was heard longest ago
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                          [](const auto& e) { return e.name == "Renewed"; }));
}

TEST_F(NearbyTest, MergedListsAndLookUps) {
  // With no space open or pending, every look-up is empty or false.
  EXPECT_TRUE(spaces::nearby_entries(*reg_).empty());
  EXPECT_FALSE(spaces::anchor_joined(*reg_, std::string(64, 'a')));
  EXPECT_FALSE(spaces::name_in_use(*reg_, "Acme"));
  EXPECT_TRUE(spaces::similar(*reg_, "Acme").mine.empty());

  // A key that parse_key_hex accepts, so its short id can be announced as an anchor that is
  // already joined.
  const std::string key_b = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  auto s1 = add("s1", "Acme", std::string(64, 'a'));
  auto s2 = add("s2", "Acmes", key_b);
  auto key = client::parse_key_hex(key_b);
  const std::string joined_id = identity::short_id(*key);
  const udp::endpoint e1(make_address("192.0.2.1"), 1), e2(make_address("192.0.2.2"), 2),
      e3(make_address("192.0.2.3"), 3), e4(make_address("192.0.2.4"), 4);

  // s2 hears "both" first, yet s1's copy wins because s1 comes first in registry order.
  client::on_lan_service(*s2, anchor("both", {{"n", "From s2"}}, {e4}));
  client::on_lan_service(*s1, anchor("both", {{"n", "From s1"}}, {e1}));
  // This is the short id of s2's own anchor, so the merge drops it.
  client::on_lan_service(*s1, anchor(joined_id, {{"n", "Mine"}}));
  client::on_lan_service(*s2, anchor("upper", {{"n", "ACME"}, {"priv", "1"}}, {e2}));
  client::on_lan_service(*s2, anchor("host", {{"n", "Other"}, {"h", "acme"}}, {e3}));
  client::on_lan_service(*s2, anchor("hash", {{"nh", model::name_hash("acme")}}, {e4}));
  auto pend = spaces::pending_or_create(*reg_);
  ASSERT_TRUE(pend);
  client::on_lan_service(**pend, anchor("pending", {{"n", "Later"}}));

  auto merged = spaces::nearby_entries(*reg_);
  std::vector<std::string> ids;
  for (const auto& e : merged) ids.push_back(e.id);
  // The order is s1's entries, then s2's entries not seen before, then the pending space's.
  EXPECT_EQ(ids, (std::vector<std::string>{"both", "hash", "host", "upper", "pending"}));
  EXPECT_EQ(merged[0].name, "From s1");
  std::vector<std::string> shown;
  for (const auto& e : spaces::nearby(*reg_)) shown.push_back(e.id);
  // nearby drops "hash", which has no name, and "upper", which is private.
  EXPECT_EQ(shown, (std::vector<std::string>{"both", "host", "pending"}));

  // e4 comes from the hash match, e3 from host "acme" and e2 from the private "ACME". s2's "both"
  // also has e4 but matches nothing.
  EXPECT_EQ(spaces::addrs_by_name(*reg_, " Acme "), (std::vector<udp::endpoint>{e4, e3, e2}));
  // Matching by id ignores case. Only s1's copy of "both" survived the merge, so e4 is absent.
  EXPECT_EQ(spaces::addrs_by_name(*reg_, "BOTH"), (std::vector<udp::endpoint>{e1}));
  auto sim = spaces::similar(*reg_, "Acme");
  std::vector<std::string> near;
  for (const auto& e : sim.nearby) near.push_back(e.id);
  // Only "hash" and "upper" are kept; "host" matches by host alone and is left out.
  EXPECT_EQ(near, (std::vector<std::string>{"hash", "upper"}));
  EXPECT_EQ(sim.mine, (std::vector<std::pair<std::string, std::string>>{{"s1", "Acme"},
                                                                        {"s2", "Acmes"}}));
  std::string upper = key_b;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper-cased hex still matches, while a key one character short fails on length.
  EXPECT_TRUE(spaces::anchor_joined(*reg_, upper));
  EXPECT_FALSE(spaces::anchor_joined(*reg_, key_b.substr(1)));
  // Names compare in full while ignoring ASCII case, so "Acm" does not match "Acme".
  EXPECT_TRUE(spaces::name_in_use(*reg_, "ACME"));
  EXPECT_FALSE(spaces::name_in_use(*reg_, "Acm"));
}

}  // namespace
