/*
 * Builds a Client and drives its lifecycle. open prepares the folders, the device keys and the
 * store, then reads the cached state. start runs the process-wide task starters once per client,
 * and mark_left tears down the session slots. The remaining functions read or update the guarded
 * fields, each under its own lock; those that touch meta hold store_mutex for a single statement.
 * Every state change goes through set_connection_state, so subscribers see a Connection event only
 * when the state actually changes.
 */
#include "core/client/client.h"

#include "base/crypto/key_file.h"
#include "base/crypto/user_protector.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "core/client/meta.h"
#include "core/store/migrate.h"
#include "core/store/rows.h"

namespace client {

namespace {

// Both starters sit behind one mutex so set_task_starters and start see a consistent pair.
struct Starters {
  std::mutex mu;
  TaskStarter browse;
  TaskStarter session;
};

Starters& starters() {
  // A function-local static is initialised on first use, and that initialisation is thread-safe.
  static Starters s;
  return s;
}

// The cached directory of meta "directory": a value that does not read fails the open.
base::Result<std::optional<model::Directory>> stored_directory(store::Db& db) {
  auto text = store::meta_get(db, kMetaDirectory);
  if (!text) return base::fail(std::move(text).error());
  // An absent key is an empty cache, not an error.
  if (!*text) return std::optional<model::Directory>();
  auto signed_dir = model::SignedDirectory::from_str(**text);
  if (!signed_dir) return base::fail(std::move(signed_dir).error());
  return std::optional<model::Directory>(std::move(signed_dir->body));
}

// The cached avatars of meta "avatars": a value that does not read leaves the cache empty.
base::Result<std::optional<model::AvatarSet>> stored_avatars(store::Db& db) {
  auto text = store::meta_get(db, kMetaAvatars);
  if (!text) return base::fail(std::move(text).error());
  if (!*text) return std::optional<model::AvatarSet>();
  auto set = model::SignedAvatars::from_str(**text);
  // A parse failure is dropped here, unlike stored_directory, so bad avatars never block the open.
  if (!set) return std::optional<model::AvatarSet>();
  return std::optional<model::AvatarSet>(std::move(set->body));
}

}  // namespace

std::string_view route_text(AnchorRoute r) {
  switch (r) {
    case AnchorRoute::lan: return "lan";
    case AnchorRoute::tailscale: return "tailscale";
    case AnchorRoute::public_: return "public";
  }
  // Reached only for a value outside the three enumerators, such as an arbitrary byte cast to
  // AnchorRoute.
  return "public";
}

std::uint8_t route_byte(std::optional<AnchorRoute> r) {
  // The enumerator values give lan 0, tailscale 1 and public_ 2 directly.
  return r ? static_cast<std::uint8_t>(*r) : std::uint8_t{255};
}

Client::Client(OpenParams params, crypto::DeviceKeys keys, store::Db db,
               std::optional<model::Directory> dir, std::optional<model::AvatarSet> avatars_in,
               ConnectionState state)
    : params_(std::move(params)),
      keys_(std::move(keys)),
      device_key_(base::hex_encode(keys_.network.public_key)),
      db_(std::move(db)) {
  if (dir) directory.exchange(std::make_shared<const model::Directory>(std::move(*dir)));
  if (avatars_in) {
    avatars.exchange(std::make_shared<const model::AvatarSet>(std::move(*avatars_in)));
  }
  state_.exchange(state);
}

base::Result<std::shared_ptr<Client>> open(OpenParams params) {
  if (auto e = base::fs::create_private_dirs(params.folder); !e) {
    return base::fail(std::move(e).error());
  }
  // The protector is registered before any key file is loaded or created.
  crypto::set_key_protector(crypto::dpapi_key_protector());
  // Keys are loaded before the store is opened, so an unreadable key file stops the open before
  // vokra.db exists.
  auto keys = crypto::load_or_create_device_keys(params.folder);
  if (!keys) return base::fail(std::move(keys).error());
  for (const char* sub : {"outblobs", "files"}) {
    if (auto e = base::fs::create_private_dirs(params.folder / sub); !e) {
      return base::fail(std::move(e).error());
    }
  }
  auto db = store::migrate(params.folder / "vokra.db");
  if (!db) return base::fail(std::move(db).error());
  // Runs on every open; IF NOT EXISTS keeps an existing upload queue.
  if (auto e = db->exec(std::string(kBlobOutTable)); !e) return base::fail(std::move(e).error());
  auto dir = stored_directory(*db);
  if (!dir) return base::fail(std::move(dir).error());
  auto avatars = stored_avatars(*db);
  // stored_avatars only fails on a store error, not on an unreadable value.
  if (!avatars) return base::fail(std::move(avatars).error());
  auto space = store::meta_get(*db, kMetaSpace);
  if (!space) return base::fail(std::move(space).error());
  // Only the presence of meta "space" is checked here, not whether it parses.
  const auto state = *space ? ConnectionState::connecting : ConnectionState::not_joined;
  return std::make_shared<Client>(std::move(params), std::move(*keys), std::move(*db),
                                  std::move(*dir), std::move(*avatars), state);
}

void set_task_starters(TaskStarter browse, TaskStarter session) {
  auto& s = starters();
  std::lock_guard lock(s.mu);
  // The first call that sets either starter wins; a call with two empty starters leaves the slot
  // open for a later call.
  if (s.browse || s.session) return;
  s.browse = std::move(browse);
  s.session = std::move(session);
}

void start(const std::shared_ptr<Client>& c) {
  // The exchange makes the check and the set one step, so concurrent calls run the starters only
  // once.
  const bool was = c->started_.exchange(true);
  if (was) return;
  // Copies are taken under the lock and invoked after it is released, so a starter never runs
  // while holding the starters mutex.
  TaskStarter browse, session;
  {
    auto& s = starters();
    std::lock_guard lock(s.mu);
    browse = s.browse;
    session = s.session;
  }
  if (browse) browse(c);
  if (session) session(c);
}

void mark_left(Client& c) {
  c.left_.store(true);
  // Exchanging with nullopt empties the slot, so a second mark_left finds nothing to close.
  if (auto live = c.session.exchange(std::nullopt)) {
    if (live->connection) live->connection->close(0, kCloseReasonLeft);
    if (live->sender) live->sender->close();
  }
  if (auto ep = c.endpoint.exchange(nullptr)) ep->close(0, kCloseReasonLeft);
  // Offline is emitted only if the state was not already offline.
  set_connection_state(c, ConnectionState::offline);
}

ConnectionState connection_state(const Client& c) { return c.state_.get(); }

void set_connection_state(Client& c, ConnectionState s) {
  const ConnectionState old = c.state_.exchange(s);
  if (old != s) emit(c, ui::Connection{s});
}

std::optional<AnchorRoute> current_route(Client& c) {
  // A route left over from an earlier connection is hidden unless the state is online.
  if (connection_state(c) != ConnectionState::online) return std::nullopt;
  return c.route.get();
}

std::uint8_t status_code(Client& c) { return route_byte(current_route(c)); }

void emit(Client& c, UiEvent ev) { c.events_.send(std::move(ev)); }

base::sync::Receiver<UiEvent> subscribe(Client& c) { return c.events_.subscribe(); }

std::optional<SessionSender> session_sender(Client& c) {
  // Returns a copy of the shared sender; the slot keeps its own.
  return c.session.with([](std::optional<LiveSession>& s) -> std::optional<SessionSender> {
    if (!s || !s->sender) return std::nullopt;
    return s->sender;
  });
}

bool anchor_has_cap(Client& c, std::string_view name) {
  return c.caps.with([&](const std::vector<std::string>& caps) {
    for (const auto& cap : caps) {
      // The match is exact and case-sensitive: "Persons" and "persons " do not match "persons".
      if (cap.size() == name.size() && cap == name) return true;
    }
    return false;
  });
}

bool persons_enabled(Client& c) {
  // An admin identity enables persons regardless of the anchor's caps.
  if (auto me = self_identity(c); me && me->person.role == model::Role::admin) return true;
  return anchor_has_cap(c, "persons");
}

std::vector<std::string> hello_caps() { return {"avatars", "endpoints"}; }

bool has_space(Client& c) {
  std::lock_guard lock(c.store_mutex());
  auto v = store::meta_get(c.db(), kMetaSpace);
  // A store error reads as "no space".
  return v && v->has_value();
}

std::vector<std::string> session_status(Client& c) { return c.online.get(); }

std::optional<model::SpaceInfo> space_info(Client& c) {
  std::lock_guard lock(c.store_mutex());
  auto info = store::meta_get_json_c(c.db(), kMetaSpace);
  // Both an absent key and an unreadable value become nothing.
  if (!info) return std::nullopt;
  return std::move(*info);
}

}  // namespace client
