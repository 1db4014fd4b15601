// Applying one signed event of a space to the local store.
//
// apply_event verifies the author against the directory, then changes the store according to
// the event's kind and returns the processed state the caller writes into `events`. It never
// undoes its own statements: the caller's transaction (or savepoint) decides. Notes and the
// blob ids of removed attachments are collected in the context, so a caller that rolls back
// drops them with the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/client/events/body_crypto.h"
#include "core/client/ui_event.h"
#include "core/model/channel.h"
#include "core/model/directory.h"
#include "core/model/event.h"
#include "core/store/db.h"

namespace client {

enum class Processed : std::uint8_t { not_applied = 0, applied = 1, waiting_key = 2 };

inline constexpr std::int64_t kOrdBase = 1000000000000000;
inline constexpr std::int64_t kRecentMessageMs = 21600000;
inline constexpr std::int64_t kRecentCallMs = 120000;
inline constexpr std::size_t kPreviewChars = 140;
inline constexpr std::size_t kEmojiChars = 16;
inline constexpr std::string_view kErrTarget = "target";
inline constexpr std::string_view kMentionAll = "@channel";

// What the check pool found for one event ahead of its apply: the author check, and its body
// opened when the store held the key the body needs.
struct Checked {
  bool author_ok = false;
  std::optional<OpenedBody> body;
};

// A change of the full-text index. FTS5 writes its pending terms out at every savepoint it
// takes part in, which costs more than the rest of an event; a batch holds its changes back
// and makes them, in order, after its events' savepoints.
struct FtsChange {
  bool add = true;  // false: remove
  std::int64_t rid = 0;
  std::string text;
};

// What the message events of one batch read again and again, read once: the channels' keys,
// whether a channel is deleted, and the channels already shown again. Only events of the other
// kinds change these, so applying one of them forgets everything first.
struct BatchMemo {
  KeyMemo keys;
  std::vector<std::pair<std::string, bool>> deleted;  // channel, deleted
  std::vector<std::string> shown;                     // hidden=0 holds for these
  void clear() {
    keys.entries.clear();
    deleted.clear();
    shown.clear();
  }
};

struct ApplyCtx {
  store::Db& conn;
  const model::Directory& directory;
  std::string_view own_person;
  std::string_view own_device;
  std::span<const std::uint8_t, 32> own_box_secret;
  std::string_view event_id;
  const model::Event& event;
  std::optional<std::int64_t> n;
  std::vector<UiEvent>& notes;
  // Blob ids (64 lower-case hex digits only) whose local copies go once the caller commits.
  std::vector<std::string>& blobs_to_remove;
  // Set on the pooled path; apply_event then checks nothing itself.
  Checked* checked = nullptr;
  // Where index changes wait for the caller to make them; none: made at once.
  std::vector<FtsChange>* fts_later = nullptr;
  // The batch's reads kept across its events; none: each event reads for itself.
  BatchMemo* memo = nullptr;
};

base::Result<Processed> apply_event(ApplyCtx& ctx);

// The full-text index mirrors every message text: remove with the exact old text, then add.
base::Result<void> fts_remove(ApplyCtx& ctx, std::int64_t rid, std::string_view text);
base::Result<void> fts_add(ApplyCtx& ctx, std::int64_t rid, std::string_view text);
// Makes held-back index changes in their order.
base::Result<void> run_fts_changes(store::Db& db, const std::vector<FtsChange>& changes);
// Writes the state's JSON; the row's other columns stay as they are.
base::Result<void> put_channel(store::Db& db, const model::ChannelState& s);
bool mentions_me(const std::vector<std::string>& mentions, std::string_view own_person);

// The message kinds (apply_message.cc), called after verification.
base::Result<Processed> apply_message_event(ApplyCtx& ctx);

}  // namespace client
