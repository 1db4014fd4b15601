/*
 * Pairs the registry's pending space with an anchor, then lists it under the space id the pairing
 * returned. The JoinLock lives until the coroutine ends, so concurrent joins run in turn. Opening
 * the store, listing the known anchor keys and adopting the space run on the blocking pool, and
 * the pairing is awaited between them.
 */
#include "core/spaces/join.h"

#include "base/sync/blocking.h"
#include "core/client/pairing/pair.h"

namespace spaces {

namespace asio = boost::asio;

asio::awaitable<base::Result<Joined>> join(SpaceRegistry& reg,
                                           std::vector<asio::ip::udp::endpoint> candidates,
                                           std::string code, std::string person_name,
                                           std::optional<std::string> anchor_key) {
  JoinLock held = co_await JoinLock::acquire(reg);
  // Opening a store and reading the open spaces' stores block: they run on the blocking pool.
  auto open_pending = [&reg] { return pending_or_create(reg); };
  auto pending = co_await base::sync::run_blocking(std::move(open_pending));
  if (!pending) co_return base::fail(std::move(pending).error());
  auto list_keys = [&reg] { return infos(reg); };
  auto known = co_await base::sync::run_blocking(std::move(list_keys));

  auto me = co_await client::pair_with_anchor(*pending, std::move(candidates), std::move(code),
                                              std::move(person_name), std::move(anchor_key),
                                              std::move(known));
  if (!me) co_return base::fail(std::move(me).error());

  // The id is copied before *me is moved into the result. The lambda reads the id through a
  // pointer into this coroutine frame, which stays alive across the await.
  const std::string id = me->space.id;
  const std::string* idp = &id;
  auto adopt = [&reg, idp] { return adopt_pending(reg, *idp); };
  auto adopted = co_await base::sync::run_blocking(std::move(adopt));
  // An id that is already listed fails here before the pending space is taken, so that space stays
  // for the next join.
  if (!adopted) co_return base::fail(std::move(adopted).error());
  co_return Joined{id, std::move(*me)};
}

}  // namespace spaces
