// Channel names, direct conversation ids and the persons a channel reaches. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/model/channel.h"
#include "core/model/directory.h"

namespace channel {

inline constexpr std::size_t kMaxChannelName = 80;
inline constexpr std::string_view kErrNameEmpty = "channel_name_empty";
inline constexpr std::string_view kErrNameLong = "channel_name_long";

// Appends the characters of `name` that may stand in a stored name: white space becomes a
// plain space, control characters and the invisible format characters are dropped (the zero
// width joiner stays, emoji sequences need it).
void normalize_name(std::string_view name, std::string& out);

// The cleaning shared by channel and AI names: normalize, trim, strip every leading `prefix`
// and trim again until nothing changes, collapse runs of spaces. Empty or longer than `max`
// scalar values fails with `empty` or `too_long`.
base::Result<std::string> clean_name(std::string_view name, char prefix, std::size_t max,
                                     std::string_view empty, std::string_view too_long);

// The cleaned channel name: "channel_name_empty" or "channel_name_long" (over 80 scalar values).
base::Result<std::string> validate_name(std::string_view name);

// "dm-" + the first 8 bytes, hex, of BLAKE3("dm|" + smaller id + "|" + larger id).
std::string dm_id(std::string_view a, std::string_view b);

// The persons whose devices must read the channel, sorted by byte order without repeats:
// a public channel's active non-AI persons, else its members; then the AI mode adds the
// active AI persons ("all") or takes AI persons out, except in a DM without an AI member.
std::vector<std::string> recipients(const model::ChannelState& ch, const model::Directory& dir);

}  // namespace channel
