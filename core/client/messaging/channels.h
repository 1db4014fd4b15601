// The channel list with unread counts, the reader's marks and flags, typing notices, and the
// operations that change a channel (leave, update, add members) or check who may take part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/model/channel.h"
#include "core/model/directory.h"

namespace client {
class Client;

inline constexpr std::string_view kErrOffline = "offline";
inline constexpr std::string_view kErrAnchorOld = "anchor_old";
inline constexpr std::string_view kCapChannelOps = "channel_ops";
inline constexpr std::string_view kErrNoDirectory = "sin directorio";
inline constexpr std::string_view kErrNotInSpace = "not_in_space";
inline constexpr std::string_view kErrRevoked = "revoked";
inline constexpr std::string_view kErrAiNotAllowed = "ai_not_allowed";
inline constexpr std::string_view kErrSelf = "self";
inline constexpr std::string_view kErrUnknownChannel = "unknown_channel";
inline constexpr std::string_view kErrNotMember = "not_member";

struct ChannelSummary {
  std::string id;
  model::ChannelType kind = model::ChannelType::public_;
  std::string name;
  std::string topic;
  std::vector<std::string> members;
  model::AiMode ai_mode = model::AiMode::all;
  std::uint32_t unread = 0;
  std::uint32_t mentions = 0;
  std::int64_t last_ts = 0;
  std::int64_t last_read = 0;
  std::optional<std::string> dm_with;
  bool locked = false;
  bool muted = false;
  std::int64_t created = 0;
  std::string created_by;
  bool archived = false;
};

// Channels neither deleted nor hidden, by lower-cased name then bytes, stable.
base::Result<std::vector<ChannelSummary>> channel_summaries(Client& c);
// Reading position to the channel's newest `n`; tells the anchor when connected and `n` is
// not 0; always notifies `channels`.
base::Result<void> mark_read(Client& c, std::string_view channel);
base::Result<void> set_muted(Client& c, std::string_view channel, bool muted);
base::Result<void> set_hidden(Client& c, std::string_view channel, bool hidden);
void send_typing(Client& c, std::string_view channel);

// "offline", "anchor_old", "no unido", or the append's error.
base::Result<void> leave_channel(Client& c, std::string_view channel);
// "offline", "channel_name_empty", "channel_name_long", or the append's error.
base::Result<void> update_channel(Client& c, std::string_view channel, model::ChannelUpdate update);
// "offline", "unknown_person", or the append's error.
base::Result<void> add_members(Client& c, std::string_view channel,
                               const std::vector<std::string>& persons);
// The person owning `key` when that device may take part in the channel's calls and shares;
// else the first reason: "sin directorio", "not_in_space", "revoked", "ai_not_allowed"
// (skipped with `allow_ai`), "self", a store error, "unknown_channel", "not_member".
base::Result<model::Person> check_channel_peer(Client& c, std::string_view channel,
                                               std::string_view key, bool allow_ai = false);
// The sorted keys of the other devices that pass check_channel_peer; "sin directorio".
base::Result<std::vector<std::string>> channel_peer_devices(Client& c, std::string_view channel,
                                                            bool allow_ai = false);

}  // namespace client
