// A write transaction of the client, rolled back unless committed, and the savepoint that
// lets one event fail without taking its batch with it.
//
// Another process may write the same store (the developer tool beside the application). A
// write transaction takes the write lock when it begins, where the busy timeout applies: a
// deferred one that read first and writes later gets "database is locked" at once whenever
// another process committed in between, as SQLite cannot wait out that conflict.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/client/sql.h"
#include "core/store/db.h"

namespace client {

class WriteTx {
 public:
  static base::Result<WriteTx> begin(store::Db& db);
  WriteTx(WriteTx&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  WriteTx& operator=(WriteTx&&) = delete;
  ~WriteTx();
  // COMMIT; a connection still inside a transaction afterwards is rolled back.
  base::Result<void> commit();

 private:
  explicit WriteTx(store::Db& db) : db_(&db) {}
  store::Db* db_;
};

// Runs `f` (returning base::Result<T>) inside SAVEPOINT `name`; its failure rolls back to it.
template <class F>
auto in_savepoint(store::Db& db, F&& f) -> decltype(f()) {
  // Parsed once per connection: a batch takes one savepoint per event.
  if (auto e = run_sql(db, "SAVEPOINT ev", {}); !e) return base::fail(std::move(e).error());
  auto r = f();
  if (!r) {
    (void)db.exec("ROLLBACK TO ev");
    (void)db.exec("RELEASE ev");
    return r;
  }
  if (auto e = run_sql(db, "RELEASE ev", {}); !e) return base::fail(std::move(e).error());
  return r;
}

}  // namespace client
