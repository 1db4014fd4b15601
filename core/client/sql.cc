/*
 * Binds positional arguments into prepared statements and runs them through the store's statement
 * cache, and reads SQLite's change count and last rowid for a connection.
 */
#include "core/client/sql.h"

#include <sqlite3.h>

namespace client {

base::Result<void> bind_all(store::Stmt& st, std::initializer_list<SqlArg> args) {
  // SQLite numbers parameters from 1, and i advances for every argument, NULL included, so a
  // monostate leaves its own slot unbound and later arguments keep their positions.
  int i = 1;
  for (const auto& a : args) {
    base::Result<void> e;
    if (std::holds_alternative<std::int64_t>(a)) {
      e = st.bind(i, std::get<std::int64_t>(a));
    } else if (std::holds_alternative<std::string_view>(a)) {
      e = st.bind(i, std::get<std::string_view>(a));
    }  // NULL: a parameter left unbound is NULL
    if (!e) return e;
    ++i;
  }
  return {};
}

base::Result<void> run_sql(store::Db& db, std::string_view sql, std::initializer_list<SqlArg> args) {
  auto st = db.prepare_cached(sql);
  if (!st) return base::fail(std::move(st).error());
  if (auto e = bind_all(*st, args); !e) return e;
  return st->run();
}

int changes(store::Db& db) { return sqlite3_changes(db.handle()); }

std::int64_t last_rowid(store::Db& db) { return sqlite3_last_insert_rowid(db.handle()); }

}  // namespace client
