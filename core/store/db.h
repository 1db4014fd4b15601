// A thin RAII layer over the SQLite C API: one connection (Db), one prepared statement (Stmt)
// and one write transaction (Transaction).
//
// Every SQLite failure becomes a base::Error of kind store whose message is sqlite3_errmsg's
// text ("database is locked"). A Db is opened without SQLite's own mutex: its owner uses it
// from one thread at a time (the space's client guards it with a lock). Statements must not
// outlive their Db.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// Read-write, create, URI names, no SQLite mutex: the open mode of a space store.
inline constexpr int kOpenReadWrite = 0x8046;
// Read-only, no create, no SQLite mutex: the registry's look into a folder it does not own.
inline constexpr int kOpenReadOnly = 0x8001;

class Stmt;

class Db {
 public:
  // Opens `path` with sqlite3_open_v2 `flags`. A path that is not valid UTF-8 or holds a NUL
  // fails before SQLite sees it.
  static base::Result<Db> open(const std::filesystem::path& path, int flags);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  base::Result<void> set_busy_timeout(int ms);
  // Runs one or more statements separated by ";" (no results are read).
  base::Result<void> exec(const std::string& sql);
  base::Result<Stmt> prepare(std::string_view sql);
  // The same statement, parsed once per connection: when the Stmt goes away it is reset,
  // unbound and kept for the next call with the same text. For the statements of the lists
  // that are read again and again, where parsing costs as much as running.
  base::Result<Stmt> prepare_cached(std::string_view sql);
  // How many statements this connection has parsed: every prepare(), and the prepare_cached()
  // calls the cache could not serve. Shows which paths still parse per call.
  std::uint64_t prepares() const;

  // The connection's current error as a base::Error.
  base::Error last_error() const;
  // Whether the last failure was SQLite's busy error (another connection holds a lock).
  bool last_failure_was_busy() const;
  sqlite3* handle() { return db_; }

 private:
  friend class Stmt;
  struct Cache;
  explicit Db(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;
};

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1, as in SQLite.
  base::Result<void> bind(int index, std::string_view text);
  base::Result<void> bind(int index, std::int64_t value);
  // A pointer passed to an SQL function that asks for one of `type` (sqlite3_bind_pointer).
  base::Result<void> bind_pointer(int index, void* pointer, const char* type);
  // The list the table-valued function vokra_ids(?) of every connection reads: in SQL,
  // `FROM vokra_ids(?1)` has one row, with column `value`, for each of `ids`, in their
  // order. The ids must stay until the statement is reset or bound anew.
  base::Result<void> bind_ids(int index, std::span<const std::int64_t> ids);

  // One step: true when a row is there to read, false when the statement is done.
  base::Result<bool> step();
  // Steps until done, ignoring rows.
  base::Result<void> run();

  int column_count() const;
  std::string_view column_name(int i) const;

  // Typed column reads of the current row. An integer column holding text, a real or (unless
  // optional) NULL, and a text column holding a blob or (unless optional) NULL, fail with an
  // error naming the column and the type it should hold.
  base::Result<std::int64_t> int64(int i) const;
  base::Result<std::optional<std::int64_t>> opt_int64(int i) const;
  base::Result<std::string> text(int i) const;
  base::Result<std::optional<std::string>> opt_text(int i) const;
  // The same reads as views into the statement's row, valid until its next step or reset:
  // for rows copied field by field into records that already own their strings.
  base::Result<std::string_view> text_view(int i) const;
  base::Result<std::optional<std::string_view>> opt_text_view(int i) const;
  // The view reads and int64() without an error to carry: false where those fail (the value
  // is then left as it was). For rows read column after column, that read the first failing
  // column again the checked way for its error.
  bool try_int64(int i, std::int64_t& out) const;
  bool try_opt_int64(int i, std::optional<std::int64_t>& out) const;
  bool try_text_view(int i, std::string_view& out) const;
  bool try_opt_text_view(int i, std::optional<std::string_view>& out) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, Db::Cache* cache = nullptr,
       sqlite3_stmt** slot = nullptr)
      : db_(db), stmt_(stmt), cache_(cache), slot_(slot) {}
  base::Error wrong_type(int i, std::string_view expected) const;
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Db::Cache* cache_ = nullptr;  // set when it came from the cache
  sqlite3_stmt** slot_ = nullptr;  // where it goes back to; null to be finalized
};

// BEGIN IMMEDIATE on construction; rolled back when destroyed without commit().
class Transaction {
 public:
  static base::Result<Transaction> begin(Db& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  base::Result<void> commit();

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_ = nullptr;  // null once committed or rolled back
};

// One read transaction around the statements a reader runs in a row under its lock: each
// statement would otherwise open and close a read transaction of its own (with the WAL's file
// lock calls every time) and could see a store that changed in between. Does nothing when the
// connection is already inside a transaction, or when BEGIN fails: the statements then read
// each on its own, as without it. Statements run inside must be reset before it ends.
class ReadTransaction {
 public:
  explicit ReadTransaction(Db& db);
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction();  // COMMIT, or ROLLBACK if that fails

 private:
  Db* db_ = nullptr;  // null when it began nothing
};

}  // namespace store
