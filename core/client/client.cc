#include "core/client/client.h"

#include "core/base/fs.h"
#include "core/crypto/key_file.h"
#include "core/crypto/user_protector.h"
#include "core/store/migrate.h"
#include "core/store/rows.h"

namespace client {

core::Result<std::shared_ptr<Client>> open(OpenParams params) {
  if (auto e = core::fs::create_private_dirs(params.folder); !e) {
    return core::fail(std::move(e).error());
  }
  crypto::set_key_protector(crypto::dpapi_key_protector());
  auto keys = crypto::load_or_create_device_keys(params.folder);
  if (!keys) return core::fail(std::move(keys).error());
  for (const char* sub : {"outblobs", "files"}) {
    if (auto e = core::fs::create_private_dirs(params.folder / sub); !e) {
      return core::fail(std::move(e).error());
    }
  }
  auto db = store::migrate(params.folder / "vokra.db");
  if (!db) return core::fail(std::move(db).error());
  return std::make_shared<Client>(std::move(params), std::move(*keys), std::move(*db));
}

std::optional<model::SpaceInfo> space_info(Client& c) {
  std::lock_guard lock(c.store_mutex());
  auto text = store::meta_get(c.db(), "space");
  if (!text || !*text) return std::nullopt;
  auto info = model::SpaceInfo::from_str(**text);
  if (!info) return std::nullopt;
  return std::move(*info);
}

void mark_left(Client& c) {
  c.left_.store(true);
  // The anchor connections close with the session, which this client does not hold yet.
  c.state_.store(kStateLeft);
}

}  // namespace client
