// The state changes that channel events make, the closing of call and screen-share records,
// and the label that binds a sealed channel key to its channel and epoch. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/model/call.h"
#include "core/model/channel.h"
#include "core/model/event.h"

namespace channel {

inline constexpr std::string_view kErrExists = "el canal ya existe";
inline constexpr std::string_view kErrUnknown = "canal desconocido";

// The channel's state after `ev`: a create builds it (failing when `current` exists), an update
// or members change needs `current` ("canal desconocido"); an update can set `deleted` but
// never clear it. Other kinds return `current` unchanged. A body that does not fit the kind
// fails with its reader's error.
base::Result<std::optional<model::ChannelState>> apply_channel_event(
    const std::optional<model::ChannelState>& current, const model::Event& ev);

// "vokra key|" + channel + "|" + epoch in decimal.
std::string key_label(std::string_view channel, std::uint32_t epoch);

}  // namespace channel

namespace call {
// `record` closed: `state` set, `ended` = at, addresses, relays and token emptied.
model::Call rebuild_record(const model::Call& record, std::string state, std::int64_t at);
}  // namespace call

namespace screen {
// `record` closed: state "ended", `ended` = at, addresses, relays and token emptied.
model::ScreenShare rebuild_record(const model::ScreenShare& record, std::int64_t at);
}  // namespace screen
