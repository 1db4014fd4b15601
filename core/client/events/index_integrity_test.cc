// Random traffic of two devices keeps the full-text index exactly in step with the message
// texts, checked by the sqlite3 shell's own integrity check.
#include <cstdlib>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "core/client/events/append.h"
#include "core/client/events/body_crypto.h"
#include "core/client/events/ingest.h"
#include "core/client/testing/fixtures.h"
#include "core/model/content.h"
#include "core/model/event_sign.h"

namespace {

namespace fs = std::filesystem;
using namespace client::testing;
using model::EventKind;

// Device `a` is a real client in a temporary folder and `b` is a fixture. Both join space s1,
// share one key for channel c at epoch 0, and see `b` create the channel. The test then runs 10000
// seeded random steps and checks the full-text index with the sqlite3 shell.
TEST(IndexIntegrityTest, TenThousandRandomEventsLeaveASoundIndex) {
  char tmpl[] = "/tmp/vokra-fts-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  ::setenv("VOKRA_DATA", (root / "data").c_str(), 1);
  auto opened = client::open({root / "a", "host", "linux", "Vokra test"});
  ASSERT_TRUE(opened);
  auto& a = **opened;
  FakeAnchor anchor;
  DeviceFixture b("p-eva");
  model::Directory dir;
  dir.space = "s1";
  dir.version = 1;
  dir.persons = {person("p-ana", "Ana", model::Role::admin), person("p-eva", "Eva", model::Role::member)};
  dir.devices = {device(a.device_key(), base::hex_encode(a.keys().box_public), "p-ana"),
                 device(b.device_key(), b.box_public_hex(), "p-eva")};
  ASSERT_TRUE(join(a, anchor.space_info("s1", "Acme"), "p-ana", anchor.sign(dir)));
  const Key32 key = random_key();
  // Both devices seal under this epoch 0 key, so every body `a` receives can be opened.
  ASSERT_TRUE(put_key(a, "c", 0, key));
  auto create = b.sign("c", EventKind::channel_create,
                       *json::Value::from_str(R"({"ai_mode":"all","kind":"public","name":"c"})"));
  ASSERT_TRUE(client::ingest_events(a, anchor.number({create}), true));

  // The fixed seed makes each run follow the same sequence of events.
  std::mt19937 rng(1234);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The empty, blank, accented and two-word entries test the indexer's edge cases. The appended
  // number, from 0 to 49, keeps every text non-empty.
  const char* words[] = {"hola", "café", "adiós", "mañana", "x", "", "  ", "reunión hoy"};
  auto text = [&] { return std::string(words[pick(8)]) + " " + std::to_string(pick(50)); };
  std::vector<std::string> ids;
  std::vector<model::Event> batch;
  std::vector<std::vector<model::Stored>> delivered;
  auto sealed = [&](const std::string& json) { return DeviceFixture::seal(key, 0, "c", json); };
  auto flush = [&] {
    auto pending = client::pending_own_events(a, 200);
    ASSERT_TRUE(pending);
    batch.insert(batch.end(), pending->begin(), pending->end());
    auto stored = anchor.number(batch);
    ASSERT_TRUE(client::ingest_events(a, stored, true));
    delivered.push_back(std::move(stored));
    batch.clear();
  };
  for (int i = 0; i < 10000; ++i) {
    // For r from 0 to 99: below 30, `b` posts a message (also while no ids exist); 30 to 39, `a`
    // posts its own (30 to 33 as imports); 40 to 59, `b` edits; 60 to 69, `b` deletes; 70 to 74,
    // `a` deletes; 75 to 89, `b` reacts; otherwise an earlier batch is delivered again.
    const std::size_t r = pick(100);
    const std::string target = ids.empty() ? "none" : ids[pick(ids.size())];
    if (r < 30 || ids.empty()) {
      model::MsgContent m;
      m.text = text();
      auto ev = b.msg("c", key, 0, m.serialize());
      ids.push_back(event::compute_id(ev));
      batch.push_back(std::move(ev));
    } else if (r < 40) {
      model::MsgContent m;
      m.text = text();
      json::Value body;
      if (r < 34) {  // history imported by the admin, some ids more than once
        // The import id comes from only 20 values, so the same imported id recurs.
        m.imported = model::Imported{"slack", "imp" + std::to_string(pick(20)), "p-eva", "Eva", 1700};
        body = *json::Value::from_str(R"({"import":true})");
      }
      // `a`'s own events stay pending until flush fetches them and sends them through the anchor.
      auto enc = client::encrypt_body(a, "c", base::as_bytes(m.serialize()));
      auto own = client::append_event(a, "c", EventKind::msg, std::move(body), *enc);
      ASSERT_TRUE(own) << own.error().display();
      ids.push_back(own->id);
    } else if (r < 60) {
      model::EditContent e{target, text(), std::nullopt, std::nullopt};
      batch.push_back(b.sign("c", EventKind::msg_edit, json::Value(), sealed(e.serialize())));
    } else if (r < 70) {
      batch.push_back(b.sign("c", EventKind::msg_delete, model::delete_body(target)));
    } else if (r < 75) {
      auto own = client::append_event(a, "c", EventKind::msg_delete, model::delete_body(target),
                                      std::nullopt);
      ASSERT_TRUE(own) << own.error().display();
    } else if (r < 90) {
      model::ReactionContent rc{target, pick(2) ? "👍" : "🎉", pick(3) != 0};
      batch.push_back(b.sign("c", EventKind::reaction, json::Value(), sealed(rc.serialize())));
    } else if (!delivered.empty()) {
      // Redelivery hits events already stored, with the cursor advanced or not at random.
      ASSERT_TRUE(client::ingest_events(a, delivered[pick(delivered.size())], pick(2) == 0));
    }
    // Batches go out at 50 events; the last flush below sends what remains.
    if (batch.size() >= 50) flush();
  }
  flush();
  const std::string db = (root / "a" / "vokra.db").string();
  const std::string copy = (root / "copy.db").string();
  // The checks run on a backup, not on the database `a` still holds open.
  ASSERT_EQ(std::system(("sqlite3 " + db + " \".backup " + copy + "\"").c_str()), 0);
  // Rows marked deleted are dropped from the copy first, so FTS5's integrity-check with rank 1
  // compares the index with the remaining message texts.
  const std::string check =
      "sqlite3 " + copy +
      " \"DELETE FROM messages WHERE deleted=1; "
      "INSERT INTO msg_fts(msg_fts, rank) VALUES('integrity-check', 1);\"";
  EXPECT_EQ(std::system(check.c_str()), 0);
  // The client is closed before its folder is removed.
  opened->reset();
  fs::remove_all(root);
}

}  // namespace
