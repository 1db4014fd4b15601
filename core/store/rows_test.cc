/*
 * Checks the store's readers against a freshly migrated store for each test. Each test writes rows
 * with raw SQL through the fixture's exec, then reads them back through the functions of rows.h
 * and compares fields, statuses and error texts. A message is read by a statement that selects
 * kMessageColumns, is stepped to its row and is handed to message_from_row, so column order and
 * the per-column failure rules are both exercised. The receipt tests build own messages in memory
 * and store only the delivered and reads rows that load_receipts consults. Other tests cover the
 * Db's cached statements, the vokra_ids table function and read transactions.
 */
#include "core/store/rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/store/migrate.h"
#include "core/store/testing/store_fixture.h"

namespace {

// A fresh migrated store, with the row helpers of these tests.
class StoreFixture : public store::testing::StoreTest {
 protected:
  // ASSERT_TRUE records a fatal failure and returns from this helper only, showing the SQL and the
  // store's error text.
  void exec(const std::string& sql) {
    auto e = db().exec(sql);
    ASSERT_TRUE(e) << sql << ": " << e.error().display();
  }
  // Inserts a message row; `extra` names more columns and `values` their SQL values.
  void insert_message(const std::string& id, const std::string& extra = "",
                      const std::string& values = "") {
    // Only the columns a row needs here are fixed: channel c1, person p1, ts 100, seq 1, text
    // 'hola'. Both `extra` and `values` must start with a comma, because they are pasted right
    // after the fixed lists.
    exec("INSERT INTO messages(id, channel, person, author, ts, seq, text" + extra +
         ") VALUES('" + id + "', 'c1', 'p1', 'dev', 100, 1, 'hola'" + values + ")");
  }
  // Mirrors the way message queries are read: select kMessageColumns, bind the id as parameter 1,
  // step once. A store error at any stage, or a missing row, becomes the failure instead of a
  // view.
  base::Result<store::MessageView> read(const std::string& id) {
    auto stmt = db().prepare("SELECT " + std::string(store::kMessageColumns) +
                             " FROM messages m WHERE m.id=?");
    if (!stmt) return base::fail(stmt.error());
    if (auto e = stmt->bind(1, id); !e) return base::fail(e.error());
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) return base::fail(base::Error("no row"));
    return store::message_from_row(*stmt);
  }
};

// 32 bytes 0..31 in unpadded standard Base64.
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

using ChannelKeys = StoreFixture;

// Each pass replaces the c1 epoch 0 row with the same key followed by zero, one or two '=', and
// all 32 bytes must come back as 0..31. An epoch with no row gives an empty optional, not an
// error.
TEST_F(ChannelKeys, DecodesWithOrWithoutPadding) {
  for (std::string suffix : {"", "=", "=="}) {
    exec("INSERT OR REPLACE INTO keys VALUES('c1', 0, '" + std::string(kKey32) + suffix + "')");
    auto key = store::channel_key(db(), "c1", 0);
    ASSERT_TRUE(key) << key.error().display();
    ASSERT_TRUE(key->has_value());
    for (int i = 0; i < 32; ++i) EXPECT_EQ((*key)->bytes[i], i);
  }
  auto none = store::channel_key(db(), "c1", 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// 'llave' cases decode cleanly but to 31 or 33 bytes. 'base64' cases use '-' or '_', which are
// outside the standard alphabet, or put an '=' inside the text, and only these carry the decoder's
// error as cause.
TEST_F(ChannelKeys, RefusesWrongLengthAndAlphabet) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", "llave"},    // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "llave"},  // 33 bytes
      {"-" + std::string(kKey32).substr(1), "base64"},
      {"_" + std::string(kKey32).substr(1), "base64"},
      {"AAEC=AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "base64"},
  };
  for (const Case& c : cases) {
    exec("INSERT OR REPLACE INTO keys VALUES('c1', 0, '" + c.text + "')");
    auto key = store::channel_key(db(), "c1", 0);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error().message(), c.error) << c.text;
    if (c.error == "base64") {
      EXPECT_NE(key.error().cause(), nullptr);
    }
  }
}

// The epochs are inserted as 0, 5, 1, so getting 5 back shows the choice follows the highest epoch
// and not insertion order. A channel with no key gives none.
TEST_F(ChannelKeys, LatestIsTheHighestEpoch) {
  for (int epoch : {0, 5, 1}) {
    exec("INSERT INTO keys VALUES('c1', " + std::to_string(epoch) + ", '" + kKey32 + "')");
  }
  auto latest = store::latest_channel_key(db(), "c1");
  ASSERT_TRUE(latest) << latest.error().display();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->first, 5);
  auto none = store::latest_channel_key(db(), "c2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// The Db reuses prepared statements by SQL text. Handing one out again must drop its bindings and
// any unfinished step, two live handles for the same text must not share state, and a kept
// statement must follow a changed schema.
TEST_F(StoreFixture, CachedStatementsStartAfreshAndFollowSchemaChanges) {
  insert_message("m1");
  insert_message("m2");
  const std::string sql = "SELECT id FROM messages WHERE id >= ?1 ORDER BY id";
  auto first = [&](store::Stmt& st) -> std::string {
    auto row = st.step();
    EXPECT_TRUE(row);
    return row && *row ? *st.text(0) : "<none>";
  };
  {
    auto st = db().prepare_cached(sql);
    ASSERT_TRUE(st && st->bind(1, "m1"));
    EXPECT_EQ(first(*st), "m1");  // left with a row still to read
  }
  {
    auto st = db().prepare_cached(sql);  // the binding is gone: NULL matches nothing
    ASSERT_TRUE(st);
    EXPECT_EQ(first(*st), "<none>");
  }
  {
    auto a = db().prepare_cached(sql);
    auto b = db().prepare_cached(sql);  // the same text twice at once
    ASSERT_TRUE(a && b && a->bind(1, "m2") && b->bind(1, "m1"));
    EXPECT_EQ(first(*a), "m2");
    EXPECT_EQ(first(*b), "m1");
  }
  // A kept statement is parsed again by its first step after the schema changed.
  auto width = [&] {
    auto st = db().prepare_cached("SELECT * FROM messages");
    return st && st->step() ? st->column_count() : -1;
  };
  const int before = width();
  exec("ALTER TABLE messages ADD COLUMN extra TEXT");
  // SELECT * can widen by exactly one column only if the kept statement was parsed again after the
  // ALTER.
  EXPECT_EQ(width(), before + 1);
  // An unknown column makes prepare_cached itself fail, not just a later step.
  EXPECT_FALSE(db().prepare_cached("SELECT nope FROM messages"));
}

// vokra_ids reads a list bound with bind_ids as a table whose value column gives the list in its
// given order, keeping duplicates, negatives and both int64 extremes.
TEST_F(StoreFixture, TheIdsFunctionGivesTheBoundListInItsOrder) {
  auto values = [&](const std::vector<std::int64_t>* ids) {
    auto st = db().prepare_cached("SELECT value FROM vokra_ids(?1)");
    EXPECT_TRUE(st);
    if (ids != nullptr) EXPECT_TRUE(st->bind_ids(1, *ids));
    std::vector<std::int64_t> out;
    while (*st->step()) out.push_back(*st->int64(0));
    return out;
  };
  for (const std::vector<std::int64_t>& ids :
       {std::vector<std::int64_t>{}, {7}, {9, -3, 9, 0, INT64_MAX, INT64_MIN}}) {
    EXPECT_EQ(values(&ids), ids);
  }
  EXPECT_TRUE(values(nullptr).empty());  // unbound: no list, no rows
  // Joined by rowid, the order of the list is the outer loop's.
  insert_message("m1");
  insert_message("m2");
  // rid 5 matches no message, so only two ids come out. m2 comes before m1 because the list gives
  // 2 before 1; m1 and m2 hold rids 1 and 2 here.
  const std::vector<std::int64_t> rids = {2, 5, 1};
  auto st = db().prepare(
      "SELECT m.id FROM vokra_ids(?1) AS j CROSS JOIN messages m ON m.rid = j.value");
  ASSERT_TRUE(st && st->bind_ids(1, rids));
  std::vector<std::string> ids;
  while (*st->step()) ids.push_back(*st->text(0));
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m1"}));
}

// A second connection to the same file changes the value while a ReadTransaction is open. The
// first connection must keep seeing '1' until the read ends, and '2' after it.
TEST_F(StoreFixture, AReadTransactionSeesOneStoreAndLeavesNoTransactionOpen) {
  exec("INSERT INTO meta(k, v) VALUES('a', '1')");
  auto other = store::Db::open(dir() / "vokra.db", store::kOpenReadWrite);
  ASSERT_TRUE(other) << other.error().display();
  // An error and an absent key both collapse to '?', so either one fails the comparison.
  auto value = [&] { return store::meta_get(db(), "a").value_or(std::nullopt).value_or("?"); };
  {
    store::ReadTransaction read(db());
    EXPECT_EQ(value(), "1");
    ASSERT_TRUE(other->exec("UPDATE meta SET v='2' WHERE k='a'"));
    EXPECT_EQ(value(), "1");  // still the store of its first read
  }
  EXPECT_EQ(value(), "2");
  exec("BEGIN");  // fails if the read left its transaction open
  exec("COMMIT");
  // Inside a write transaction it neither commits nor ends the writer's work.
  {
    // Ending a nested ReadTransaction must leave the writer's uncommitted '3' visible. Once tx
    // leaves scope without a commit, the value goes back to '2'.
    auto tx = store::Transaction::begin(db());
    ASSERT_TRUE(tx);
    exec("UPDATE meta SET v='3' WHERE k='a'");
    { store::ReadTransaction read(db()); }
    EXPECT_EQ(value(), "3");
  }
  EXPECT_EQ(value(), "2");
}

TEST_F(StoreFixture, MetaGetGivesNothingForAnAbsentKey) {
  exec("INSERT INTO meta VALUES('person', 'p1')");
  auto person = store::meta_get(db(), "person");
  ASSERT_TRUE(person);
  EXPECT_EQ(person->value_or(""), "p1");
  auto absent = store::meta_get(db(), "cursor");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

// An unknown id gives an empty optional rather than an error, just as meta_get does for an absent
// key.
TEST_F(StoreFixture, MessageTextByIdOrNothing) {
  insert_message("m1");
  auto found = store::message_text(db(), "m1");
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->text, "hola");
  EXPECT_EQ((*found)->person, "p1");
  auto absent = store::message_text(db(), "m2");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

using MessageRows = StoreFixture;

// Every optional column is set at once. Reactions are stored with 'b' before 'a' but read into a
// map, so iteration starts at 'a'. With no events row the status is 'sent', and snippet stays
// empty.
TEST_F(MessageRows, ReadsEveryColumn) {
  insert_message("m1",
                 ", n, thread, mentions, edited, deleted, reactions, replies, last_reply, mine,"
                 " reply_to, imp, ord, files, call, screen",
                 ", 7, 't1', '[\"@channel\",\"p2\"]', 150, 1, '{\"b\":[\"p2\"],\"a\":[]}', 3,"
                 " 160, 1, 'm0', 'slack', 42, '[[\"b1\",\"f.png\",9,\"image/png\",\"k\"]]',"
                 " '{\"id\":\"c\",\"state\":\"live\",\"device\":\"d\",\"ended\":5}',"
                 " '[\"s\",\"live\",\"d\"]'");
  auto m = read("m1");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->id, "m1");
  EXPECT_EQ(m->channel, "c1");
  EXPECT_EQ(m->person, "p1");
  EXPECT_EQ(m->ts, 100);
  EXPECT_EQ(m->n, 7);
  EXPECT_EQ(m->thread, "t1");
  EXPECT_EQ(m->text, "hola");
  EXPECT_EQ(m->mentions, (std::vector<std::string>{"@channel", "p2"}));
  EXPECT_EQ(m->edited, 150);
  EXPECT_TRUE(m->deleted);
  ASSERT_EQ(m->reactions.size(), 2u);
  EXPECT_EQ(m->reactions.begin()->first, "a");
  EXPECT_EQ(m->reactions.at("b"), std::vector<std::string>{"p2"});
  EXPECT_EQ(m->replies, 3u);
  EXPECT_EQ(m->last_reply, 160);
  EXPECT_TRUE(m->mine);
  EXPECT_EQ(m->status, "sent");
  EXPECT_EQ(m->reply_to, "m0");
  EXPECT_EQ(m->imported, "slack");
  EXPECT_EQ(m->ord, 42);
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].name, "f.png");
  ASSERT_TRUE(m->call);
  EXPECT_EQ(m->call->ended, 5);
  ASSERT_TRUE(m->screen);
  EXPECT_EQ(m->screen->device, "d");
  EXPECT_FALSE(m->snippet);
}

// Each JSON column holds text of the wrong shape, yet the row still reads and only those fields
// end up empty or absent. replies is 4294967297, which is 2^32 + 1, and its low 32 bits give 1.
TEST_F(MessageRows, UnreadableJsonColumnsOnlyEmptyTheirField) {
  insert_message("m1", ", files, mentions, reactions, replies, call, screen",
                 ", 'x', '[1]', '[1]', 4294967297, 'nope', '{'");
  auto m = read("m1");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_TRUE(m->files.empty());
  EXPECT_TRUE(m->mentions.empty());
  EXPECT_TRUE(m->reactions.empty());
  EXPECT_FALSE(m->call);
  EXPECT_FALSE(m->screen);
  EXPECT_EQ(m->replies, 1u);
  EXPECT_EQ(m->text, "hola");
}

// A call record needs id, state and device. Trailing whitespace is accepted, trailing text is not,
// and JSON null is no record. A screen cell must be a three-element array; two elements do not
// read.
TEST(CallColumns, OnlyAWholeRecordReads) {
  EXPECT_FALSE(store::parse_call_column(std::nullopt));
  EXPECT_FALSE(store::parse_call_column("null"));
  EXPECT_FALSE(store::parse_call_column(R"({"id":"c","state":"live"})"));
  EXPECT_FALSE(store::parse_call_column(R"({"id":"c","state":"live","device":"d"} x)"));
  EXPECT_TRUE(store::parse_call_column(R"({"id":"c","state":"live","device":"d"} )"));
  EXPECT_FALSE(store::parse_screen_column("[\"s\",\"live\"]"));
  EXPECT_TRUE(store::parse_screen_column("[\"s\",\"live\",\"d\"]"));
}

// Each case gives one column the wrong SQL type: text or a real in ts, text in replies and n, and
// a blob in thread. The error must name that column and be of kind store.
TEST_F(MessageRows, WrongSqlTypeFailsTheRow) {
  // SQLite keeps 'abc' as text even in an INTEGER column.
  const char* cases[][2] = {
      {"ts", "'abc'"}, {"ts", "1.5"}, {"replies", "'x'"}, {"n", "'7x'"}, {"thread", "x'00'"},
  };
  int i = 0;
  for (auto& c : cases) {
    const std::string id = "m" + std::to_string(i++);
    exec("INSERT INTO messages(id, channel, person, author, ts, seq, text) VALUES('" + id +
         "', 'c1', 'p1', 'dev', 1, 1, 'x')");
    // The row is first inserted with valid values and then updated, so only the one column under
    // test has the wrong type.
    exec("UPDATE messages SET " + std::string(c[0]) + "=" + c[1] + " WHERE id='" + id + "'");
    auto m = read(id);
    ASSERT_FALSE(m) << c[0] << "=" << c[1];
    EXPECT_NE(m.error().message().find(c[0]), std::string::npos) << m.error().message();
    EXPECT_EQ(m.error().kind(), base::ErrorKind::store);
  }
}

// Event state 0 gives pending, 3 gives failed, any other state gives sent, and a message with no
// events row is sent. The event is matched by the message id.
TEST_F(MessageRows, StatusFollowsTheEventState) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "pending"}, {"3", "failed"}, {"1", "sent"}, {nullptr, "sent"}};
  int i = 0;
  for (auto [state, want] : cases) {
    const std::string id = "m" + std::to_string(i++);
    insert_message(id);
    if (state != nullptr) {
      exec("INSERT INTO events(id, channel, author, person, seq, ts, kind, raw, state) VALUES('" +
           id + "', 'c1', 'dev', 'p1', 1, 1, 'msg', '{}', " + state + ")");
    }
    auto m = read(id);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->status, want) << (state ? state : "no event");
  }
}

class Receipts : public StoreFixture {
 protected:
  // Builds a message that load_receipts will consider: mine, with n set, status sent, in c1, whose
  // members_ lists three recipients.
  store::MessageView own(std::int64_t n) {
    store::MessageView m;
    m.id = "m" + std::to_string(n);
    m.channel = "c1";
    m.n = n;
    m.mine = true;
    m.status = "sent";
    return m;
  }
  const store::ChannelMembers members_{{"c1", {"a", "b", "c"}}};
};

// As inserted here, delivered holds a mark per person and reads holds a mark per channel and
// person. A message counts for a person when its n is at or below that person's mark. All three
// have delivered marks of at least 10, but only a and b have read c1 up to 10 (c's mark is for
// c2), so the status is delivered. Once c reads too, it becomes read.
TEST_F(Receipts, DeliveredThenRead) {
  exec("INSERT INTO delivered VALUES('a', 10), ('b', 11), ('c', 12)");
  exec("INSERT INTO reads VALUES('c1', 'a', 10), ('c1', 'b', 10), ('c2', 'c', 99)");
  std::vector<store::MessageView> list{own(10)};
  ASSERT_TRUE(store::load_receipts(db(), list, members_, true));
  EXPECT_EQ(list[0].recipients, 3u);
  EXPECT_EQ(list[0].delivered_to, 3u);
  EXPECT_EQ(list[0].read_by, 2u);
  EXPECT_EQ(list[0].status, "delivered");

  exec("INSERT INTO reads VALUES('c1', 'c', 10)");
  list = {own(10)};
  ASSERT_TRUE(store::load_receipts(db(), list, members_, true));
  EXPECT_EQ(list[0].status, "read");

  // Without read receipts, read_by is still counted (3), but the status stops at delivered.
  list = {own(10)};
  ASSERT_TRUE(store::load_receipts(db(), list, members_, false));
  EXPECT_EQ(list[0].status, "delivered");
  EXPECT_EQ(list[0].read_by, 3u);
}

// c has no delivered row, so only 2 of 3 have the message and it stays sent. The c2 message has no
// recipients at all: it gets 0 and also stays sent.
TEST_F(Receipts, PersonWithoutRowCountsAsZeroAndEmptyChannelsStaySent) {
  exec("INSERT INTO delivered VALUES('a', 10), ('b', 10)");
  const store::ChannelMembers members{{"c1", {"a", "b", "c"}}, {"c2", {}}};
  std::vector<store::MessageView> list{own(10), own(10)};
  list[1].channel = "c2";
  ASSERT_TRUE(store::load_receipts(db(), list, members, true));
  EXPECT_EQ(list[0].delivered_to, 2u);
  EXPECT_EQ(list[0].status, "sent");
  EXPECT_EQ(list[1].recipients, 0u);
  EXPECT_EQ(list[1].status, "sent");
}

// c1 and c2 messages are interleaved to check that each uses its own channel's marks. In c2, b's
// delivered mark 5 is below n 10, so that message reaches 2 of 3 and is read only by d, because
// c's c2 mark is 3. The n 4 message is under every delivered mark, but c's read mark 3 misses it,
// so it is delivered, not read.
TEST_F(Receipts, InterleavedChannelsAreEachCountedWithTheirOwnMarks) {
  exec("INSERT INTO delivered VALUES('a', 20), ('b', 5), ('c', 20), ('d', 20)");
  exec("INSERT INTO reads VALUES('c1', 'a', 20), ('c1', 'c', 20), ('c2', 'c', 3), "
       "('c2', 'd', 20), ('c3', 'a', 20)");
  const store::ChannelMembers members{{"c1", {"a", "c"}}, {"c2", {"c", "d", "b"}}};
  std::vector<store::MessageView> list{own(10), own(10), own(10), own(4), own(10)};
  list[1].channel = "c2";
  list[3].channel = "c2";
  list[4].channel = "c3";  // no members given: left alone
  ASSERT_TRUE(store::load_receipts(db(), list, members, true));
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string>> want = {
      {2, 2, 2, "read"}, {3, 2, 1, "sent"}, {2, 2, 2, "read"}, {3, 3, 1, "delivered"},
      {0, 0, 0, "sent"}};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(std::tuple(list[i].recipients, list[i].delivered_to, list[i].read_by, list[i].status),
              want[i])
        << i;
  }
}

// Each message fails one condition: not mine, no n, pending, failed, or a channel missing from
// members. None of them gets counts or a new status, even though every member has delivered mark
// 99.
TEST_F(Receipts, LeavesOtherMessagesAlone) {
  exec("INSERT INTO delivered VALUES('a', 99), ('b', 99), ('c', 99)");
  std::vector<store::MessageView> list{own(10), own(10), own(10), own(10), own(10)};
  list[0].mine = false;
  list[1].n.reset();
  list[2].status = "pending";
  list[3].status = "failed";
  list[4].channel = "unknown";
  const auto before = list;
  ASSERT_TRUE(store::load_receipts(db(), list, members_, true));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].status, before[i].status) << i;
    EXPECT_EQ(list[i].recipients, 0u) << i;
    EXPECT_EQ(list[i].delivered_to, 0u) << i;
  }
}

// A text 'soon' in the reads mark makes the call fail with an error that mentions upto. The
// message must keep status sent and zero recipients, so nothing is applied before every receipt
// row has been read.
TEST_F(Receipts, AnUnreadableReceiptRowFailsBeforeAnyMessageChanges) {
  exec("INSERT INTO delivered VALUES('a', 99), ('b', 99), ('c', 99)");
  exec("INSERT INTO reads VALUES('c1', 'a', 'soon')");
  std::vector<store::MessageView> list{own(10)};
  auto e = store::load_receipts(db(), list, members_, true);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("upto"), std::string::npos) << e.error().message();
  EXPECT_EQ(list[0].status, "sent");
  EXPECT_EQ(list[0].recipients, 0u);
}

using Channels = StoreFixture;

// A channels row holds its state as JSON next to the last_read and muted columns, and
// load_channels returns those marks with it. After a row with truncated JSON is added, both the
// full list and the single lookup fail with the JSON parser's message, instead of skipping or
// hiding the row.
TEST_F(Channels, ReadsStatesAndFailsOnADamagedRow) {
  exec(R"(INSERT INTO channels(id, json, last_read, muted) VALUES
          ('c1', '{"id":"c1","kind":"public","name":"general","ai_mode":"all","created_by":"p","created":1}', 7, 1))");
  auto one = store::channel(db(), "c1");
  ASSERT_TRUE(one) << one.error().display();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->name, "general");
  auto none = store::channel(db(), "c9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto all = store::load_channels(db());
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].last_read, 7);
  EXPECT_TRUE((*all)[0].muted);

  // A damaged cell makes the list unavailable rather than silently shorter.
  exec(R"(INSERT INTO channels(id, json) VALUES ('c2', '{"id":"c2"'))");
  auto damaged = store::load_channels(db());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(), "EOF while parsing an object at line 1 column 10");
  EXPECT_EQ(store::channel(db(), "c2").error().display(),
            "EOF while parsing an object at line 1 column 10");
}

}  // namespace
