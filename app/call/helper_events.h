// What the media helper tells call control: its readiness, its devices, its errors, its
// figures and the peers' key-frame requests.
#pragma once

#include <cstdint>
#include <utility>

#include "app/shell/app_handle.h"
#include "base/json/value.h"

namespace call {

// The most recent helper errors kept in the call state.
inline constexpr std::size_t kKeptHelperErrors = 8;

void on_helper_event(const shell::AppHandle& app, const json::Value& event);

// A peer tile as the helper names it: (participant, track) = (tile & 0x7FFF, tile >> 15) of the
// low 16 bits of `peer` when that is a non-negative integer, else tile 0.
std::pair<std::uint16_t, std::uint8_t> decode_tile(const json::Value* peer);

}  // namespace call
