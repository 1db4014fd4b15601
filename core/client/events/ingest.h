// Storing and applying what the anchor delivers, and retrying what could not be applied yet.
//
// One event whose content does not open or read is kept as applied with its error text and
// does not hold up the rest of its batch (any member could author one); store and commit
// errors still fail the whole batch, which then keeps nothing and notifies nothing.
// Notifications go out after the commit; attachment copies of purged messages are removed
// after it too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/model/event.h"

namespace client {
class Client;

inline constexpr std::size_t kPendingPage = 2000;

// Where a batch's author checks and body opens run: on the process's check pool, ahead of the
// batch's one transaction, or one event after the other inside it. Both leave the same store,
// notifications and errors.
enum class IngestChecks { pooled, serial };

// A received batch that holds its events, with their author checks (and their ids and stored
// texts) started on the check pool before the batch is ingested, so that they run while the
// batch before it is written. Dropping it unused waits for the checks running.
class CheckedBatch {
 public:
  struct Work;
  explicit CheckedBatch(std::unique_ptr<Work> work);
  CheckedBatch(CheckedBatch&&) noexcept;
  CheckedBatch& operator=(CheckedBatch&&) noexcept;
  ~CheckedBatch();

  const std::vector<model::Stored>& events() const;

 private:
  friend base::Result<void> ingest_events(Client&, CheckedBatch&, bool);
  std::unique_ptr<Work> work_;
};

// Reads nothing from the store: the author checks use the directory held now.
CheckedBatch start_checks(Client& c, std::vector<model::Stored> batch);

// `advance_cursor`: false for a backfill batch; a live batch raises meta "cursor" to its
// highest number, never lowers it.
base::Result<void> ingest_events(Client& c, const std::vector<model::Stored>& batch,
                                 bool advance_cursor, IngestChecks checks = IngestChecks::pooled);
// The pooled ingest of a batch whose checks start_checks began. Checks made against another
// directory than the one the batch is applied with are made again; the body opens, which need
// the store's keys, start here. The batch keeps its events.
base::Result<void> ingest_events(Client& c, CheckedBatch& batch, bool advance_cursor);

// Retries every stored event in processed state 0 or 2 (of one channel when given), in anchor
// order, page after page to the end; passes repeat only while they make progress.
base::Result<void> process_pending(Client& c, std::optional<std::string> channel);

// process_pending for each channel that may have become applicable without its retry having
// run: events waiting for a key the store now holds, and events waiting for their author. A
// process killed between storing a key share and the retry leaves exactly that behind, with
// the cursor already past the waiting events; opening a store and starting a session call
// this, so the next run picks them up.
base::Result<void> retry_waiting(Client& c);

// Removes "files"/id (with its contents) and "outblobs"/id of each blob id; ids that are not
// 64 lower-case hex digits are skipped, failures ignored.
void remove_blob_copies(Client& c, const std::vector<std::string>& ids);

}  // namespace client
