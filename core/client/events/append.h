// Own events: append_event signs, numbers and stores one, applies the kinds whose effect the
// sender must see at once, and wakes the session's writer; pending_own_events is what the
// writer pushes (state 0, in seq order).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "core/model/event.h"
#include "core/store/db.h"

namespace client {
class Client;

struct Appended {
  std::string id;
  model::Event event;
};

// "no unido" before the store is touched; any later error rolls the whole append back (the
// sequence number is not used up). The caller holds neither the store nor the directory lock.
base::Result<Appended> append_event(Client& c, std::string_view channel, model::EventKind kind,
                                    json::Value body, std::optional<model::Enc> enc);

// At most `max` own events not yet accepted by the anchor, lowest seq first.
base::Result<std::vector<model::Event>> pending_own_events(Client& c, std::size_t max);
// The same, for a caller that already holds the store lock.
base::Result<std::vector<model::Event>> pending_own_events(store::Db& db, std::size_t max);

}  // namespace client
