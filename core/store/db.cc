/*
 * Wraps one SQLite connection. Db opens it, runs plain SQL and prepares statements, keeping up to
 * 64 of them for reuse, keyed by their text. Stmt binds values, steps and reads columns; when
 * destroyed it either returns its statement to its Db's cache or finalizes it, so each Db must
 * outlive the Stmts it hands out. Each connection also gets the table-valued function
 * vokra_ids(?), which yields the integers bound with Stmt::bind_ids. Transaction holds a write
 * transaction that is rolled back unless committed; ReadTransaction wraps reads in BEGIN and
 * COMMIT unless a transaction is already open.
 */
#include "core/store/db.h"

#include <sqlite3.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace store {
namespace {

// Every error built in this file carries ErrorKind::store.
base::Error store_error(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::store);
}

base::Error error_of(sqlite3* db) { return store_error(sqlite3_errmsg(db)); }

// Well-formed UTF-8 without surrogates or overlong forms; SQLite takes file names as UTF-8.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The lead byte sets the sequence length: 110xxxxx starts two bytes, 1110xxxx three, 11110xxx
    // four. A stray continuation byte, or a lead of 0xF8 and up, is refused.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is refused before its continuation bytes are
    // read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong, out-of-range and surrogate code points: C0 80 decodes to 0 in two bytes,
    // ED A0 80 to 0xD800, and F4 90 80 80 to 0x110000.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------- ids(?)

// The table-valued function vokra_ids(?): one row, with column `value`, for each integer of
// the list bound with Stmt::bind_ids, in its order. Without a list it has no rows.
constexpr const char* kIdsType = "vokra-ids";

// Points into the caller's span without copying it, so those integers must stay alive while the
// statement is stepped.
struct IdList {
  const std::int64_t* data;
  std::size_t size;
};

struct IdsCursor {
  sqlite3_vtab_cursor base;
  IdList list;
  std::size_t at;
};

int ids_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  // The hidden column list is the one argument of vokra_ids(?); value is the only visible column.
  const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(value INTEGER, list HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto* table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (table == nullptr) return SQLITE_NOMEM;
  *table = {};
  *out = table;
  return SQLITE_OK;
}

int ids_disconnect(sqlite3_vtab* table) {
  sqlite3_free(table);
  return SQLITE_OK;
}

// The plan reads the list from the argument; a scan without one is costed out of reach.
int ids_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    // The ? of vokra_ids(?) reaches the plan as an equality on column 1. argvIndex 1 hands its
    // value to ids_filter as argv[0], and omit tells SQLite not to test it again.
    if (c.iColumn == 1 && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      // An equality the planner cannot use in this ordering is refused, so SQLite tries another
      // join order rather than a plan without the list.
      if (!c.usable) return SQLITE_CONSTRAINT;
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
      info->idxNum = 1;
      info->estimatedCost = 10;
      info->estimatedRows = 10;
      return SQLITE_OK;
    }
  }
  info->idxNum = 0;
  info->estimatedCost = 1e12;
  return SQLITE_OK;
}

int ids_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cursor = static_cast<IdsCursor*>(sqlite3_malloc(sizeof(IdsCursor)));
  if (cursor == nullptr) return SQLITE_NOMEM;
  *cursor = {};
  *out = &cursor->base;
  return SQLITE_OK;
}

int ids_close(sqlite3_vtab_cursor* cursor) {
  sqlite3_free(cursor);
  return SQLITE_OK;
}

int ids_filter(sqlite3_vtab_cursor* base, int idx, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<IdsCursor*>(base);
  cursor->list = {};
  cursor->at = 0;
  // sqlite3_value_pointer gives null for anything but a pointer bound with the kIdsType tag, so a
  // plain integer, text or NULL argument also yields an empty list.
  if (idx == 1 && argc == 1) {
    if (const auto* list = static_cast<const IdList*>(sqlite3_value_pointer(argv[0], kIdsType)))
      cursor->list = *list;
  }
  return SQLITE_OK;
}

int ids_next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<IdsCursor*>(base)->at;
  return SQLITE_OK;
}

int ids_eof(sqlite3_vtab_cursor* base) {
  const auto* cursor = reinterpret_cast<const IdsCursor*>(base);
  return cursor->at >= cursor->list.size;
}

int ids_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int column) {
  const auto* cursor = reinterpret_cast<const IdsCursor*>(base);
  if (column == 0) sqlite3_result_int64(ctx, cursor->list.data[cursor->at]);
  return SQLITE_OK;
}

int ids_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<const IdsCursor*>(base)->at);
  return SQLITE_OK;
}

sqlite3_module ids_module() {
  sqlite3_module m{};
  m.xConnect = ids_connect;  // no xCreate: only usable as the function vokra_ids(?)
  m.xBestIndex = ids_best_index;
  m.xDisconnect = ids_disconnect;
  m.xOpen = ids_open;
  m.xClose = ids_close;
  m.xFilter = ids_filter;
  m.xNext = ids_next;
  m.xEof = ids_eof;
  m.xColumn = ids_column;
  m.xRowid = ids_rowid;
  return m;
}

// Built once, at static initialisation; the connection keeps using the module's address, so the
// module must live for the whole process.
const sqlite3_module kIdsModule = ids_module();

}  // namespace

// ---------------------------------------------------------------- Db

base::Result<Db> Db::open(const std::filesystem::path& path, int flags) {
  const std::string& name = path.native();
  // A NUL inside the path would cut the name short at c_str, so it is refused, as is ill-formed
  // UTF-8.
  if (name.find('\0') != std::string::npos || !valid_utf8(name)) {
    return base::fail(store_error("ruta no válida para la base de datos"));
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Db db(raw);  // closes the handle on every path, also when the open failed
  if (rc != SQLITE_OK) {
    // When SQLite could not even allocate a handle, there is no connection to ask for a message,
    // so the text of the result code is used.
    if (raw == nullptr) return base::fail(store_error(sqlite3_errstr(rc)));
    return base::fail(db.last_error());
  }
  // Turns on extended result codes, so that sqlite3_extended_errcode, which last_failure_was_busy
  // reads, reports subcodes.
  sqlite3_extended_result_codes(raw, 1);
  // Without it (no memory) the statements that read vokra_ids fail to prepare.
  (void)sqlite3_create_module_v2(raw, "vokra_ids", &kIdsModule, nullptr, nullptr);
  return db;
}

// One slot for each statement text, kept for the connection's life, holding the text's
// statement while it waits for its next use (null while a caller has it). A Stmt taken from a
// slot goes back to it without looking its text up again. Bounded, so that a caller passing
// ever new texts cannot make it grow: past the bound a text gets no slot and its statement is
// finalized when it is released.
struct Db::Cache {
  // With 64 texts holding slots, a 65th new text is still prepared, but it gets no slot and is
  // finalized on release.
  static constexpr std::size_t kMax = 64;
  // Looked up by the caller's view of the text, without copying it into a string first.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // unordered_map keeps its values at fixed addresses through inserts and rehashes, and the
  // Stmt::slot_ pointers depend on that.
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> slots;
  // Counts every call to prepare, including each miss of prepare_cached; a cache hit leaves it
  // unchanged.
  std::uint64_t prepares = 0;

  // `slot` is null for a statement without one; an occupied slot means another statement of
  // the same text went back first.
  static void put(sqlite3_stmt** slot, sqlite3_stmt* stmt) {
    // Resetting and clearing bindings makes a returned statement start from its first row at its
    // next use, with every parameter NULL.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (slot != nullptr && *slot == nullptr) {
      *slot = stmt;
    } else {
      sqlite3_finalize(stmt);
    }
  }
  ~Cache() {
    for (auto& [sql, stmt] : slots) sqlite3_finalize(stmt);  // a null one is a no-op
  }
};

Db::Db(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

// Moving the unique_ptr keeps the Cache at the same address, so Stmts already handed out still
// point at a live cache.
Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  // The cache goes first so that its statements are finalized before the handle; otherwise
  // sqlite3_close_v2 would keep the connection open until they were.
  cache_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

base::Result<void> Db::set_busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return base::fail(last_error());
  return {};
}

base::Result<void> Db::exec(const std::string& sql) {
  char* message = nullptr;
  // sqlite3_exec runs each statement of the text in turn and stops at the first failure, whose
  // message it allocates.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    base::Error e = message != nullptr ? store_error(message) : last_error();
    sqlite3_free(message);
    return base::fail(std::move(e));
  }
  return {};
}

base::Result<Stmt> Db::prepare(std::string_view sql) {
  ++cache_->prepares;
  sqlite3_stmt* stmt = nullptr;
  // The size is passed, so the view need not end in a NUL; only the first statement of the text is
  // prepared.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::fail(last_error());
  }
  return Stmt(db_, stmt);
}

base::Result<Stmt> Db::prepare_cached(std::string_view sql) {
  auto it = cache_->slots.find(sql);
  // A hit takes the statement out of its slot, leaving null there until the Stmt returns it.
  if (it != cache_->slots.end() && it->second != nullptr) {
    return Stmt(db_, std::exchange(it->second, nullptr), cache_.get(), &it->second);
  }
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  fresh->cache_ = cache_.get();
  // When two statements share a slot, the first to return fills it and the later one is finalized
  // by Cache::put.
  if (it != cache_->slots.end()) {
    fresh->slot_ = &it->second;  // its text's statement is in use: either goes back there
  } else if (cache_->slots.size() < Cache::kMax) {
    fresh->slot_ = &cache_->slots.emplace(std::string(sql), nullptr).first->second;
  }
  return fresh;
}

std::uint64_t Db::prepares() const { return cache_->prepares; }

base::Error Db::last_error() const { return error_of(db_); }

bool Db::last_failure_was_busy() const {
  // Only the low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, which
  // is SQLITE_BUSY.
  return (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_BUSY;
}

// ---------------------------------------------------------------- Stmt

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(other.cache_),
      slot_(other.slot_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = other.cache_;
    slot_ = other.slot_;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

// A Stmt from prepare_cached goes back through Cache::put, which finalizes it when slot_ is null
// or already taken; one from prepare is finalized. A moved-from Stmt has a null statement, and
// finalizing null does nothing.
void Stmt::release() {
  if (stmt_ != nullptr && cache_ != nullptr) {
    Db::Cache::put(slot_, stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

base::Result<void> Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view may end as soon as bind
  // returns.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return base::fail(error_of(db_));
  }
  return {};
}

base::Result<void> Stmt::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return base::fail(error_of(db_));
  return {};
}

base::Result<void> Stmt::bind_pointer(int index, void* pointer, const char* type) {
  if (sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr) != SQLITE_OK) {
    return base::fail(error_of(db_));
  }
  return {};
}

base::Result<void> Stmt::bind_ids(int index, std::span<const std::int64_t> ids) {
  // The small list record is freed by the destructor passed to SQLite; the integers themselves are
  // not copied.
  auto* list = new IdList{ids.data(), ids.size()};
  if (sqlite3_bind_pointer(stmt_, index, list, kIdsType,
                           [](void* p) { delete static_cast<IdList*>(p); }) != SQLITE_OK) {
    return base::fail(error_of(db_));
  }
  return {};
}

base::Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(error_of(db_));
}

base::Result<void> Stmt::run() {
  for (;;) {
    auto more = step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return {};
  }
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Stmt::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

base::Error Stmt::wrong_type(int i, std::string_view expected) const {
  std::string message = "columna ";
  message += std::to_string(i);
  if (const std::string_view name = column_name(i); !name.empty()) {
    message += " (";
    message += name;
    message += ')';
  }
  message += ": se esperaba ";
  message += expected;
  return store_error(std::move(message));
}

base::Result<std::optional<std::int64_t>> Stmt::opt_int64(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_NULL: return std::optional<std::int64_t>();
    default: return base::fail(wrong_type(i, "un entero"));
  }
}

base::Result<std::int64_t> Stmt::int64(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return base::fail(wrong_type(i, "un entero"));
  return sqlite3_column_int64(stmt_, i);
}

// The view points into SQLite's buffer and stays valid only until the statement is stepped, reset
// or finalized.
base::Result<std::optional<std::string_view>> Stmt::opt_text_view(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL: return std::optional<std::string_view>();
    case SQLITE_BLOB: return base::fail(wrong_type(i, "un texto"));
    default: {
      // Integers and reals read as their text, as SQLite converts them.
      const unsigned char* p = sqlite3_column_text(stmt_, i);
      if (p == nullptr) return base::fail(error_of(db_));  // out of memory
      const int n = sqlite3_column_bytes(stmt_, i);
      return std::optional<std::string_view>(std::in_place, reinterpret_cast<const char*>(p),
                                             static_cast<std::size_t>(n));
    }
  }
}

base::Result<std::string_view> Stmt::text_view(int i) const {
  // Read directly rather than through opt_text_view: every row of a list reads several.
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL: return base::fail(wrong_type(i, "un texto"));
    case SQLITE_BLOB: return base::fail(wrong_type(i, "un texto"));
    default: {
      const unsigned char* p = sqlite3_column_text(stmt_, i);
      if (p == nullptr) return base::fail(error_of(db_));  // out of memory
      const int n = sqlite3_column_bytes(stmt_, i);
      return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
  }
}

// Returns false instead of an error, and leaves out untouched, when the column is not an integer.
bool Stmt::try_int64(int i, std::int64_t& out) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(stmt_, i);
  return true;
}

bool Stmt::try_opt_int64(int i, std::optional<std::int64_t>& out) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: out = sqlite3_column_int64(stmt_, i); return true;
    case SQLITE_NULL: out.reset(); return true;
    default: return false;
  }
}

// Works like text_view without building an error: a NULL, a blob or a failed conversion gives
// false and leaves out as it was.
bool Stmt::try_text_view(int i, std::string_view& out) const {
  const int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_NULL || type == SQLITE_BLOB) return false;
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (p == nullptr) return false;
  out = std::string_view(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  return true;
}

bool Stmt::try_opt_text_view(int i, std::optional<std::string_view>& out) const {
  const int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_NULL) {
    out.reset();
    return true;
  }
  if (type == SQLITE_BLOB) return false;
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (p == nullptr) return false;
  out.emplace(reinterpret_cast<const char*>(p),
              static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  return true;
}

base::Result<std::optional<std::string>> Stmt::opt_text(int i) const {
  auto v = opt_text_view(i);
  if (!v) return base::fail(std::move(v).error());
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>(std::in_place, **v);
}

base::Result<std::string> Stmt::text(int i) const {
  auto v = text_view(i);
  if (!v) return base::fail(std::move(v).error());
  return std::string(*v);
}

// ---------------------------------------------------------------- Transaction

base::Result<Transaction> Transaction::begin(Db& db) {
  // IMMEDIATE takes the write lock at once, so a busy database fails here rather than at a later
  // write inside the transaction.
  if (auto e = db.exec("BEGIN IMMEDIATE"); !e) return base::fail(std::move(e).error());
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A Transaction dropped without commit rolls back; a moved-from or committed one has a null db_
  // and does nothing.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

base::Result<void> Transaction::commit() {
  // db_ is cleared first so that the destructor never issues a second ROLLBACK, whether or not
  // COMMIT succeeds.
  Db* db = std::exchange(db_, nullptr);
  if (auto e = db->exec("COMMIT"); !e) {
    // A failed COMMIT leaves the transaction open; undo it so the connection is usable.
    (void)db->exec("ROLLBACK");
    return e;
  }
  return {};
}

// ---------------------------------------------------------------- ReadTransaction

ReadTransaction::ReadTransaction(Db& db) {
  // When a transaction is already open on this connection, it does nothing and leaves db_ null, so
  // the destructor does not end the outer transaction.
  if (sqlite3_get_autocommit(db.handle()) == 0) return;
  auto begin = db.prepare_cached("BEGIN");
  // Plain BEGIN is deferred, so no lock is taken until the first read. When BEGIN fails, db_ stays
  // null and the reads run in autocommit.
  if (begin && begin->run()) db_ = &db;
}

ReadTransaction::~ReadTransaction() {
  if (db_ == nullptr) return;
  auto commit = db_->prepare_cached("COMMIT");
  if (commit && commit->run()) return;
  if (sqlite3_get_autocommit(db_->handle()) == 0) (void)db_->exec("ROLLBACK");
}

}  // namespace store
