/*
 * Tests for opening a store and for transactions. Each fixture test gets a fresh folder under /tmp
 * that TearDown deletes. The tests check that paths SQLite cannot take are refused before anything
 * is created, that SQLite's own error text comes back for a missing folder or a file that is not a
 * database, and that a half-migrated messages table is completed on the next open. The Transaction
 * test runs on an in-memory database, so it needs no folder.
 */
#include "core/store/migrate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vokra-migrate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Reads the first column of the first row as text. A missing row gives "", and an SQL NULL gives
// the word "NULL", so a test can compare either case as a plain string.
base::Result<std::string> one_text(store::Db& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::string();
  auto v = stmt->opt_text(0);
  if (!v) return base::fail(v.error());
  return v->value_or("NULL");
}

// One path has an embedded NUL and the other has a 0xff byte that is not valid UTF-8. Both must
// fail with a store error and leave the folder empty.
TEST_F(MigrateTest, PathsSqliteCannotTakeFailBeforeOpening) {
  const std::string nul = (dir_ / "a").string() + std::string(1, '\0') + "b";
  const std::string bad_utf8 = (dir_ / "\xff.db").string();
  for (const std::string& p : {nul, bad_utf8}) {
    auto db = store::migrate(fs::path(p));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), base::ErrorKind::store);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(MigrateTest, FailsOnMissingFolderAndOnAFileThatIsNoDatabase) {
  auto missing = store::migrate(dir_ / "no" / "vokra.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unable to open database file");

  // The bytes do not start with an SQLite header, so the open fails with SQLite's "file is not a
  // database" message.
  std::ofstream(dir_ / "garbage.db") << "garbage, and then some more bytes to fill a header";
  auto garbage = store::migrate(dir_ / "garbage.db");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "file is not a database");
}

// The table is rebuilt with reply_to and imp but without imp_id and ord. Without the re-probe
// inside the transaction, adding imp again would fail on every later open.
TEST_F(MigrateTest, InterruptedImportBatchIsFinishedOnTheNextOpen) {
  // A store that an earlier run left with `imp` but neither `imp_id` nor `ord`.
  {
    auto db = store::migrate(dir_ / "vokra.db");
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(db->exec(
        "DROP TABLE messages;"
        "CREATE TABLE messages(rid INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,"
        " channel TEXT NOT NULL, person TEXT NOT NULL, author TEXT NOT NULL, ts INTEGER NOT NULL,"
        " n INTEGER, seq INTEGER NOT NULL, thread TEXT, text TEXT NOT NULL, files TEXT NOT NULL"
        " DEFAULT '[]', mentions TEXT NOT NULL DEFAULT '[]', edited INTEGER, deleted INTEGER NOT"
        " NULL DEFAULT 0, reactions TEXT NOT NULL DEFAULT '{}', replies INTEGER NOT NULL DEFAULT"
        " 0, last_reply INTEGER, mine INTEGER NOT NULL DEFAULT 0, reply_to TEXT, imp TEXT);"
        "INSERT INTO messages(id, channel, person, author, ts, n, seq, text)"
        " VALUES('m', 'c', 'p', 'a', 1, 9, 1, 't');"));
  }
  auto db = store::migrate(dir_ / "vokra.db");
  ASSERT_TRUE(db) << db.error().display();
  auto cols = one_text(*db, "SELECT group_concat(name, ',') FROM pragma_table_info('messages')");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols,
            "rid,id,channel,person,author,ts,n,seq,thread,text,files,mentions,edited,deleted,"
            "reactions,replies,last_reply,mine,reply_to,imp,imp_id,ord,screen,call");
  // ord is the base 1000000000000000 plus n. With n = 9 that gives 1000000000000009.
  EXPECT_EQ(one_text(*db, "SELECT ord FROM messages").value_or("?"), "1000000000000009");
}

// The first transaction is destroyed without commit, so its insert of 1 is rolled back. Only the
// committed 2 remains for group_concat.
TEST(Transaction, RollsBackUnlessCommitted) {
  auto db = store::Db::open(":memory:", store::kOpenReadWrite);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(x INTEGER)"));
  {
    auto tx = store::Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(1)"));
  }
  {
    auto tx = store::Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(one_text(*db, "SELECT group_concat(x) FROM t").value_or("?"), "2");
}

}  // namespace
