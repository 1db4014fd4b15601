#include "core/store/migrate.h"

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace store {
namespace {

// Run one at a time, in this order. Every CREATE carries IF NOT EXISTS.
constexpr std::string_view kJournalMode = "PRAGMA journal_mode=WAL";
constexpr std::string_view kSchema[] = {
    kJournalMode,
    "PRAGMA synchronous=FULL",
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS events(id TEXT PRIMARY KEY, n INTEGER, channel TEXT NOT NULL, "
    "author TEXT NOT NULL, person TEXT NOT NULL, seq INTEGER NOT NULL, ts INTEGER NOT NULL, "
    "kind TEXT NOT NULL, raw TEXT NOT NULL, state INTEGER NOT NULL, "
    "processed INTEGER NOT NULL DEFAULT 0, error TEXT);",
    "CREATE INDEX IF NOT EXISTS events_state ON events(state, seq);",
    "CREATE INDEX IF NOT EXISTS events_proc ON events(processed, channel);",
    "CREATE TABLE IF NOT EXISTS channels(id TEXT PRIMARY KEY, json TEXT NOT NULL, "
    "last_read INTEGER NOT NULL DEFAULT 0, muted INTEGER NOT NULL DEFAULT 0);",
    "CREATE TABLE IF NOT EXISTS keys(channel TEXT NOT NULL, epoch INTEGER NOT NULL, "
    "key TEXT NOT NULL, PRIMARY KEY(channel, epoch));",
    "CREATE TABLE IF NOT EXISTS shared(channel TEXT NOT NULL, epoch INTEGER NOT NULL, "
    "device TEXT NOT NULL, PRIMARY KEY(channel, epoch, device));",
    "CREATE TABLE IF NOT EXISTS messages(rid INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id TEXT NOT NULL UNIQUE, channel TEXT NOT NULL, person TEXT NOT NULL, "
    "author TEXT NOT NULL, ts INTEGER NOT NULL, n INTEGER, seq INTEGER NOT NULL, thread TEXT, "
    "text TEXT NOT NULL, files TEXT NOT NULL DEFAULT '[]', "
    "mentions TEXT NOT NULL DEFAULT '[]', edited INTEGER, deleted INTEGER NOT NULL DEFAULT 0, "
    "reactions TEXT NOT NULL DEFAULT '{}', replies INTEGER NOT NULL DEFAULT 0, "
    "last_reply INTEGER, mine INTEGER NOT NULL DEFAULT 0);",
    "CREATE INDEX IF NOT EXISTS messages_channel ON messages(channel, thread, n);",
    "CREATE INDEX IF NOT EXISTS messages_thread ON messages(thread, n);",
    "CREATE VIRTUAL TABLE IF NOT EXISTS msg_fts USING fts5(text, content='messages', "
    "content_rowid='rid', tokenize='unicode61 remove_diacritics 2');",
    "CREATE TABLE IF NOT EXISTS delivered(person TEXT PRIMARY KEY, upto INTEGER NOT NULL);",
    "CREATE TABLE IF NOT EXISTS reads(channel TEXT NOT NULL, person TEXT NOT NULL, "
    "upto INTEGER NOT NULL, PRIMARY KEY(channel, person));",
};

// They need the migrated columns, so they come last. messages_page carries the page's tie-break
// on `seq`, so a page is read in index order instead of sorting its rows; a store made before
// it gets it on its next open.
constexpr std::string_view kIndexes =
    "CREATE INDEX IF NOT EXISTS messages_ord ON messages(channel, thread, ord);"
    "CREATE INDEX IF NOT EXISTS messages_imp ON messages(channel, imp_id);"
    "CREATE INDEX IF NOT EXISTS messages_page ON messages(channel, thread, ord, seq);";

// The number every ordered, not imported message's sort key starts from.
constexpr std::string_view kOrdBase = "1000000000000000";

// The column names of `table`, from a statement that is prepared anew and never stepped, so
// each migration sees the columns as the steps before it left them.
base::Result<std::vector<std::string>> columns(Db& db, std::string_view probe) {
  auto stmt = db.prepare(probe);
  if (!stmt) return base::fail(std::move(stmt).error());
  std::vector<std::string> names;
  for (int i = 0; i < stmt->column_count(); ++i) names.emplace_back(stmt->column_name(i));
  return names;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;  // byte for byte, case-sensitive
  }
  return false;
}

constexpr std::string_view kMessagesProbe = "SELECT * FROM messages LIMIT 0";
constexpr std::string_view kChannelsProbe = "SELECT * FROM channels LIMIT 0";

// Adds `column` with `ddl` when the probe does not show it.
base::Result<void> add_if_missing(Db& db, std::string_view probe, std::string_view column,
                                  const std::string& ddl) {
  auto names = columns(db, probe);
  if (!names) return base::fail(std::move(names).error());
  if (has(*names, column)) return {};
  return db.exec(ddl);
}

// The import columns and the sort key. Each of the three is probed and only the missing ones
// are added, all in one transaction, so an interrupted run can neither leave `imp` without
// `ord` nor stop every later open on "duplicate column name".
base::Result<void> add_import_columns(Db& db) {
  auto names = columns(db, kMessagesProbe);
  if (!names) return base::fail(std::move(names).error());
  if (has(*names, "imp") && has(*names, "imp_id") && has(*names, "ord")) return {};

  auto tx = Transaction::begin(db);
  if (!tx) return base::fail(std::move(tx).error());
  // Another process may have migrated between the probe and the lock.
  names = columns(db, kMessagesProbe);
  if (!names) return base::fail(std::move(names).error());
  if (!has(*names, "imp")) {
    if (auto e = db.exec("ALTER TABLE messages ADD COLUMN imp TEXT;"); !e) return e;
  }
  if (!has(*names, "imp_id")) {
    if (auto e = db.exec("ALTER TABLE messages ADD COLUMN imp_id TEXT;"); !e) return e;
  }
  if (!has(*names, "ord")) {
    if (auto e = db.exec("ALTER TABLE messages ADD COLUMN ord INTEGER;"); !e) return e;
    const std::string backfill =
        "UPDATE messages SET ord = " + std::string(kOrdBase) + " + n WHERE n IS NOT NULL;";
    if (auto e = db.exec(backfill); !e) return e;
  }
  return tx->commit();
}

// Switching a store that still has a rollback journal to WAL needs the file to itself, and
// SQLite then reports busy at once instead of calling the busy handler. Wait here as the busy
// timeout would, so a short lock held by another process delays the open instead of failing it.
base::Result<void> enter_wal(Db& db) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto e = db.exec(std::string(kJournalMode));
    if (e || !db.last_failure_was_busy() || steady_clock::now() >= deadline) return e;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

base::Result<void> run_migrations(Db& db) {
  if (auto e = db.set_busy_timeout(kBusyTimeoutMs); !e) return e;
  for (std::string_view sql : kSchema) {
    auto e = sql == kJournalMode ? enter_wal(db) : db.exec(std::string(sql));
    if (!e) return e;
  }
  if (auto e = add_if_missing(db, kMessagesProbe, "reply_to",
                              "ALTER TABLE messages ADD COLUMN reply_to TEXT");
      !e) {
    return e;
  }
  if (auto e = add_import_columns(db); !e) return e;
  if (auto e = add_if_missing(db, kChannelsProbe, "hidden",
                              "ALTER TABLE channels ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0");
      !e) {
    return e;
  }
  if (auto e = add_if_missing(db, kMessagesProbe, "screen",
                              "ALTER TABLE messages ADD COLUMN screen TEXT");
      !e) {
    return e;
  }
  if (auto e = add_if_missing(db, kMessagesProbe, "call",
                              "ALTER TABLE messages ADD COLUMN call TEXT");
      !e) {
    return e;
  }
  return db.exec(std::string(kIndexes));
}

}  // namespace

base::Result<Db> migrate(const std::filesystem::path& path) {
  auto db = Db::open(path, kOpenReadWrite);
  if (!db) return db;
  if (auto e = run_migrations(*db); !e) return base::fail(std::move(e).error());
  return db;
}

}  // namespace store
