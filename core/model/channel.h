// Channel records. `ChannelState` is a channel as the local store keeps it (the `json` column
// of `channels`), made and changed only by applying the channel's events; it never leaves the
// device. The bodies of the channel events (`ChannelCreate`, `ChannelUpdate`, `ChannelMembers`)
// and of key shares (`KeyShare`) travel in the clear inside signed events, as sorted value
// trees: they are written, and signed, with their keys in byte order, not in declared order,
// and read from the event's body value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/model/enums.h"
#include "core/model/fields.h"

namespace model {

struct ChannelState {
  std::string id;
  ChannelType kind = ChannelType::public_;
  std::string name;
  std::string topic;
  std::vector<std::string> members;  // person ids, in the order they joined
  AiMode ai_mode = AiMode::all;
  std::string created_by;
  std::int64_t created = 0;
  bool archived = false;
  bool deleted = false;  // for good: nothing undeletes a channel

  static constexpr std::string_view kJsonName = "ChannelState";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("id", &ChannelState::id),
        json::required("kind", &ChannelState::kind),
        json::required("name", &ChannelState::name),
        json::defaulted("topic", &ChannelState::topic, [] { return std::string(); }),
        json::defaulted("members", &ChannelState::members,
                        [] { return std::vector<std::string>(); }),
        json::required("ai_mode", &ChannelState::ai_mode),
        json::required("created_by", &ChannelState::created_by),
        json::required("created", &ChannelState::created),
        json::defaulted("archived", &ChannelState::archived, [] { return false; }).omit_if_false(),
        json::defaulted("deleted", &ChannelState::deleted, [] { return false; }).omit_if_false(),
    };
  }

  // One whole `json` cell (only whitespace may follow).
  static base::Result<ChannelState> from_str(std::string_view text);
  static base::Result<ChannelState> visit_str(json::Reader& r);
  // Compact, declared order; `archived` and `deleted` only when true.
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const ChannelState&) const = default;
};

// Body of channel.create.
struct ChannelCreate {
  ChannelType kind = ChannelType::public_;
  std::string name;
  std::string topic;
  std::vector<std::string> members;
  AiMode ai_mode = AiMode::all;

  static constexpr std::string_view kJsonName = "ChannelCreate";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("kind", &ChannelCreate::kind),
        json::required("name", &ChannelCreate::name),
        json::defaulted("topic", &ChannelCreate::topic, [] { return std::string(); }),
        json::defaulted("members", &ChannelCreate::members,
                        [] { return std::vector<std::string>(); }),
        json::required("ai_mode", &ChannelCreate::ai_mode),
    };
  }

  static base::Result<ChannelCreate> from_value(const json::Value& v);
  // All five members: ai_mode, kind, members, name, topic.
  json::Value to_value() const;
  std::string diag() const;

  bool operator==(const ChannelCreate&) const = default;
};

// Body of channel.update: only what is set changes the channel; null and absent are unset.
struct ChannelUpdate {
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<AiMode> ai_mode;
  std::optional<bool> archived;  // false takes the channel out of the archive
  std::optional<bool> deleted;   // false changes nothing

  static constexpr std::string_view kJsonName = "ChannelUpdate";
  static constexpr auto json_fields() {
    return std::tuple{
        maybe("name", &ChannelUpdate::name).omit_when(unset<std::string>),
        maybe("topic", &ChannelUpdate::topic).omit_when(unset<std::string>),
        maybe("ai_mode", &ChannelUpdate::ai_mode).omit_when(unset<AiMode>),
        maybe("archived", &ChannelUpdate::archived).omit_when(unset<bool>),
        maybe("deleted", &ChannelUpdate::deleted).omit_when(unset<bool>),
    };
  }

  static base::Result<ChannelUpdate> from_value(const json::Value& v);
  // The set members only; nothing set is {}.
  json::Value to_value() const;
  std::string diag() const;

  bool operator==(const ChannelUpdate&) const = default;

 private:
  template <class T>
  static constexpr bool unset(const std::optional<T>& v) {
    return !v;
  }
};

// Body of channel.members: first each of `add` not yet a member joins, then `remove` leave.
struct ChannelMembers {
  std::vector<std::string> add;
  std::vector<std::string> remove;

  static constexpr std::string_view kJsonName = "ChannelMembers";
  static constexpr auto json_fields() {
    return std::tuple{
        json::defaulted("add", &ChannelMembers::add, [] { return std::vector<std::string>(); }),
        json::defaulted("remove", &ChannelMembers::remove,
                        [] { return std::vector<std::string>(); }),
    };
  }

  static base::Result<ChannelMembers> from_value(const json::Value& v);
  // Both lists, also when empty.
  json::Value to_value() const;
  std::string diag() const;

  bool operator==(const ChannelMembers&) const = default;
};

// Body of key.share: the channel key of `epoch`, sealed to each receiving device. A name of
// `keys` is a device key (hex) as in the directory; its value the sealed copy in Base64
// (standard alphabet, written without padding, read with or without). One entry per device,
// ordered by device key.
struct KeyShare {
  std::uint32_t epoch = 0;  // a new channel's first key has epoch 0
  std::map<std::string, std::string> keys;

  static constexpr std::string_view kJsonName = "KeyShare";
  static constexpr auto json_fields() {
    return std::tuple{json::required("epoch", &KeyShare::epoch),
                      json::required("keys", &KeyShare::keys)};
  }

  static base::Result<KeyShare> from_value(const json::Value& v);
  json::Value to_value() const;
  std::string diag() const;

  bool operator==(const KeyShare&) const = default;
};

}  // namespace model
