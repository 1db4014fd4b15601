// What the session's reader and writer do end to end, against real test-anchor programs on
// loopback: messages and receipts between two devices, attachments uploaded before the event
// that refers to them, pushes in batches, and the anchor's odd answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>

#include "core/client/messaging/channels.h"
#include "core/client/messaging/send.h"
#include "core/client/session/session.h"
#include "core/client/session/testing/anchor_harness.h"
#include "core/client/testing/fixtures.h"

namespace client {
namespace {

using namespace client::testing;

bool online(Client& c) { return connection_state(c) == ConnectionState::online; }

// The first line of a program's output.
std::string run_program(const std::string& command) {
  // If popen fails, the result is an empty string.
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // Output without a newline is returned whole.
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

// Each test gets its own temp root, a capture of the client log and a runtime. Clients passed to
// `start` are stopped in TearDown before the root is removed.
class SyncTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Started clients are stopped first, then the folder is removed. Removal errors are ignored
    // through `ec`.
    for (auto& c : started_) stop_client(rt, *c);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void start(const std::shared_ptr<Client>& c) {
    // Only clients started here are remembered, so clients a test never starts are not stopped.
    started_.push_back(c);
    start_session(rt, c);
  }
  // A channel both devices hold the key of.
  static void share_channel(Client& a, Client& b, const std::string& channel) {
    const auto key = random_key();
    // Both devices get the same key at generation 1. An ASSERT here only leaves this helper, which
    // is why callers wrap enroll_two in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(put_key(a, channel, 1, key));
    ASSERT_TRUE(put_key(b, channel, 1, key));
  }
  // Devices of "ana" and "bea", holding the key of channel "obra".
  void enroll_two(AnchorProcess& anchor, Enrolled& a, Enrolled& b) {
    a = enroll(anchor, root / "a", "ana");
    b = enroll(anchor, root / "b", "bea");
    ASSERT_TRUE(a.client && b.client);
    share_channel(*a.client, *b.client, "obra");
  }
  static std::string send(Client& c, const std::string& text,
                          std::vector<Attachment> files = {}) {
    SendRequest req;
    req.channel = "obra";
    req.text = text;
    req.files = std::move(files);
    auto id = send_message(c, req);
    EXPECT_TRUE(id) << id.error().display();
    // A failed send records a non-fatal failure and returns "", so later queries by id match no
    // row.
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

// The parameter picks the anchor: true starts it with the odd-json fault, false with no fault.
class TwoDevices : public SyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoDevices, AMessageOfAReachesBAndTheReceiptsComeBack) {
  std::vector<std::string> args;
  if (GetParam()) args = {"--fault", "odd-json"};
  AnchorProcess anchor(args);
  ASSERT_TRUE(anchor.ok());
  Enrolled a, b;
  ASSERT_NO_FATAL_FAILURE(enroll_two(anchor, a, b));
  auto rx = subscribe(*a.client);
  start(a.client);
  start(b.client);
  ASSERT_TRUE(eventually([&] { return online(*a.client) && online(*b.client); }, 15s));

  const auto id = send(*a.client, "hola desde A");
  const std::string by_id = " FROM events WHERE id='" + id + "'";
  ASSERT_TRUE(eventually([&] { return sqlite(db(b), "SELECT count(*)" + by_id) == "1"; }, 15s));
  // n is read only after A's row reaches state 1, and B's copy must hold the same n.
  ASSERT_TRUE(eventually([&] { return sqlite(db(a), "SELECT state" + by_id) == "1"; }, 15s));
  const auto n = std::stoull(sqlite(db(a), "SELECT n" + by_id));
  EXPECT_EQ(sqlite(db(b), "SELECT n" + by_id), std::to_string(n));
  // The ordering key is 10^15 plus n, so n = 7 gives "1000000000000007", and both devices must
  // store it.
  const std::string ord = std::to_string(1000000000000000ULL + n);
  EXPECT_EQ(sqlite(db(a), "SELECT ord FROM messages WHERE id='" + id + "'"), ord);
  EXPECT_TRUE(eventually(
      [&] { return sqlite(db(b), "SELECT ord FROM messages WHERE id='" + id + "'") == ord; }, 5s));

  // B's acknowledgement and reading position reach A as receipts.
  ASSERT_TRUE(mark_read(*b.client, "obra"));
  // SQLite prints a true comparison as "1", so this holds once B's delivered mark for A is at or
  // past n.
  EXPECT_TRUE(eventually(
      [&] {
        return sqlite(db(a), "SELECT upto >= " + std::to_string(n) +
                                 " FROM delivered WHERE person='" + b.person + "'") == "1";
      },
      15s))
      << sqlite(db(a), "SELECT * FROM delivered");
  EXPECT_TRUE(eventually(
      [&] {
        // Exactly one row is expected: channel, B's person and n, joined by SQLite's default '|'.
        return sqlite(db(a), "SELECT channel, person, upto FROM reads") ==
               "obra|" + b.person + "|" + std::to_string(n);
      },
      15s))
      << sqlite(db(a), "SELECT * FROM reads");

  const auto names_b = [&](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), b.person) != ids.end();
  };
  EXPECT_TRUE(names_b(a.client->online.get()));
  bool told = false;
  // Drains without blocking. `get_if<0>` picks the UiEvent alternative, and any Presence event
  // that names B is enough.
  while (auto e = rx.try_receive())
    if (auto* ev = std::get_if<0>(&*e))
      if (auto* p = std::get_if<ui::Presence>(ev)) told = told || names_b(p->online);
  EXPECT_TRUE(told);
}

INSTANTIATE_TEST_SUITE_P(PlainAndOddJson, TwoDevices, ::testing::Bool());

TEST_F(SyncTest, AnAttachmentIsUploadedBeforeTheEventThatCarriesIt) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  Enrolled a, b;
  ASSERT_NO_FATAL_FAILURE(enroll_two(anchor, a, b));
  // 2 MiB of bytes from a fixed seed, so every run sends the same file.
  base::Bytes big(2 * 1024 * 1024);
  std::mt19937 gen(7);
  for (auto& x : big) x = static_cast<std::uint8_t>(gen());
  const auto id = send(*a.client, "plano", {{"plano.bin", big}});
  const auto blob = sqlite(db(a), "SELECT id FROM blob_out");
  // The blob id is 64 characters, and the b3sum check below requires it to equal the BLAKE3 hex
  // digest of the stored file.
  ASSERT_EQ(blob.size(), 64u);
  const auto file = a.folder / "outblobs" / blob;
  EXPECT_EQ(run_program("b3sum --no-names '" + file.string() + "'"), blob);
  // The event's seq is read before the session starts, to find its push in the anchor's log.
  const auto seq = std::stoull(sqlite(db(a), "SELECT seq FROM events WHERE id='" + id + "'"));

  start(a.client);
  ASSERT_TRUE(eventually([&] { return sqlite(db(a), "SELECT done FROM blob_out") == "1"; }, 30s));
  ASSERT_TRUE(eventually(
      [&] { return sqlite(db(a), "SELECT state FROM events WHERE id='" + id + "'") == "1"; }, 15s));
  // Records the index of the first put of this blob and of the first push whose events include A's
  // author with that seq. The put must come first.
  std::optional<std::size_t> put_at, push_at;
  const auto lines = anchor.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& j = lines[i];
    if (j.value("ev", "") == "blob" && j.value("op", "") == "put" && j.value("id", "") == blob &&
        !put_at)
      put_at = i;
    if (j.value("ev", "") == "recv" && j.value("op", "") == "push" && !push_at) {
      Json raw = Json::parse(j.value("raw", "{}"), nullptr, false);
      for (const auto& ev : raw.value("events", Json::array()))
        if (ev.value("author", "") == a.key && ev.value("seq", 0ULL) == seq) push_at = i;
    }
  }
  ASSERT_TRUE(put_at && push_at);
  EXPECT_LT(*put_at, *push_at);
}

TEST_F(SyncTest, PendingEventsLeaveInBatchesEachAfterThePreviousAck) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  Enrolled a, b;
  ASSERT_NO_FATAL_FAILURE(enroll_two(anchor, a, b));
  // All 450 events are pending before the session starts, so they leave as one queue.
  for (int i = 0; i < 450; ++i) send(*a.client, "m" + std::to_string(i));
  start(a.client);
  ASSERT_TRUE(eventually(
      [&] { return sqlite(db(a), "SELECT count(*) FROM events WHERE state=1") == "450"; }, 60s))
      << sqlite(db(a), "SELECT state, count(*) FROM events GROUP BY state");

  // In the anchor's log: each push, then its push_ack, before the next push.
  std::vector<std::string> order;
  std::vector<std::size_t> sizes;
  for (const auto& j : anchor.lines()) {
    if (j.value("ev", "") == "recv" && j.value("op", "") == "push") {
      order.push_back("push");
      // This parse has no no-throw flag, so a push line whose raw text is not JSON throws.
      sizes.push_back(Json::parse(j.value("raw", "{}"))["events"].size());
    }
    if (j.value("ev", "") == "sent" && j.value("op", "") == "push_ack") order.push_back("ack");
  }
  // 450 events give pushes of 200, 200 and 50, each answered by its ack before the next push.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(order, (std::vector<std::string>{"push", "ack", "push", "ack", "push", "ack"}));
}

TEST_F(SyncTest, AnAttachmentWhoseFileIsGoneHoldsNothingBack) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  Enrolled a, b;
  ASSERT_NO_FATAL_FAILURE(enroll_two(anchor, a, b));
  send(*a.client, "con adjunto", {{"a.txt", base::Bytes{'a'}}});
  const auto blob = sqlite(db(a), "SELECT id FROM blob_out");
  // Only the stored copy is removed, and the blob_out row stays.
  std::filesystem::remove(a.folder / "outblobs" / blob);
  const auto later = send(*a.client, "después");
  start(a.client);
  ASSERT_TRUE(eventually(
      [&] { return sqlite(db(a), "SELECT count(*) FROM events WHERE state=1") == "2"; }, 15s))
      << sqlite(db(a), "SELECT state, count(*) FROM events GROUP BY state");
  EXPECT_TRUE(log.contains("adjunto perdido: " + blob));
  // done = 2 marks the lost attachment. Both events still reach state 1, the later one included.
  EXPECT_EQ(sqlite(db(a), "SELECT done FROM blob_out"), "2");
  EXPECT_EQ(sqlite(db(a), "SELECT state FROM events WHERE id='" + later + "'"), "1");
}

TEST_F(SyncTest, RejectedEventsAreStoredWithTheAnchorsReason) {
  AnchorProcess anchor({"--fault", "reject-events"});
  ASSERT_TRUE(anchor.ok());
  Enrolled a, b;
  ASSERT_NO_FATAL_FAILURE(enroll_two(anchor, a, b));
  start(a.client);
  const auto id = send(*a.client, "no pasará");
  ASSERT_TRUE(eventually(
      [&] { return sqlite(db(a), "SELECT state, error FROM events WHERE id='" + id + "'") ==
                   "3|rechazado por prueba"; },
      15s));
  // The log line quotes the anchor's reason as the client formats it.
  EXPECT_TRUE(log.contains("el ancla rechazó " + id + ": Some(\"rechazado por prueba\")"));
}

TEST_F(SyncTest, BackfillIsStoredWithoutAcknowledgement) {
  AnchorProcess anchor({"--backfill"});
  ASSERT_TRUE(anchor.ok());
  Enrolled a, b;
  ASSERT_NO_FATAL_FAILURE(enroll_two(anchor, a, b));
  start(a.client);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(send(*a.client, "antes " + std::to_string(i)));
  ASSERT_TRUE(eventually(
      [&] { return sqlite(db(a), "SELECT count(*) FROM events WHERE state=1") == "3"; }, 15s));
  const auto head = sqlite(db(a), "SELECT max(n) FROM events");

  // B joins later: the history comes as backfill, then caught_up.
  start(b.client);
  // B counts a caught_up once the backfill has been delivered.
  ASSERT_TRUE(eventually([&] { return b.client->caught_ups.load() >= 1; }, 15s));
  EXPECT_EQ(sqlite(db(b), "SELECT count(*) FROM events WHERE id IN ('" + ids[0] + "','" +
                              ids[1] + "','" + ids[2] + "')"),
            "3");
  // The only acknowledgement is the caught_up's, of the anchor's head.
  std::this_thread::sleep_for(300ms);
  const auto acks = received(anchor, b.key, "ack");
  ASSERT_EQ(acks.size(), 1u);
  // The single ack carries the anchor's head, the highest n among A's three events, and B stores
  // the same value as its cursor.
  EXPECT_EQ(Json::parse(acks[0].value("raw", "{}")).value("cursor", 0ULL), std::stoull(head));
  EXPECT_EQ(meta(*b.client, "cursor"), head);
}

TEST_F(SyncTest, ClockOffsetFollowsTheAnchorsSkew) {
  AnchorProcess anchor({"--fault", "pong-skew=5000"});
  ASSERT_TRUE(anchor.ok());
  auto a = enroll(anchor, root / "a", "ana");
  ASSERT_TRUE(a.client);
  start(a.client);
  // Waits for a non-zero offset first, then requires it within 100 of the 5000 skew.
  EXPECT_TRUE(eventually([&] { return a.client->clock_offset.get() != 0; }, 15s));
  EXPECT_NEAR(a.client->clock_offset.get(), 5000, 100);
}

TEST_F(SyncTest, RefusedEndpointsLeaveTheSessionRunning) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  auto a = enroll(anchor, root / "a", "ana");
  ASSERT_TRUE(a.client);
  auto rx = subscribe(*a.client);
  start(a.client);
  ASSERT_TRUE(eventually([&] { return online(*a.client); }, 15s));
  ASSERT_TRUE(eventually([&] { return a.client->caught_ups.load() >= 1; }, 15s));
  // Five documentation-range addresses make the client reject the list as too many.
  auto r = anchor.command({{"cmd", "endpoints"},
                           {"public", {"198.51.100.1:1", "198.51.100.2:1", "198.51.100.3:1",
                                       "198.51.100.4:1", "198.51.100.5:1"}}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_TRUE(
      log.wait_for("direcciones del ancla rechazadas: demasiadas direcciones", 10s).has_value());
  r = anchor.command({{"cmd", "typing"}, {"channel", "obra"}, {"person", "p-x"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_TRUE(eventually(
      [&] {
        // Returns on the first Typing event found. If that event is for another channel, this
        // round fails, and later events stay queued for the next poll.
        while (auto e = rx.try_receive())
          if (auto* ev = std::get_if<0>(&*e))
            if (auto* t = std::get_if<ui::Typing>(ev)) return t->channel == "obra";
        return false;
      },
      10s));
  // After the refused list and the typing event, the session must still be online.
  EXPECT_TRUE(online(*a.client));
}

}  // namespace
}  // namespace client
