// The four closed enumerations of the core records: a person's role, the AI member's part in a
// channel, the kind of a channel and the kind of a signed event. Each value is one byte, its
// position in the declared order, and travels only as its fixed lower-case name; an unknown name
// makes the record that holds it unreadable (no fall-back value).
//
// Reading (json/enum_kind.h): the text form of stored records and frames, the value form of
// event bodies, and the buffered form of anchor messages, which also takes {"msg":{}}.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/content.h"
#include "base/json/enum_kind.h"
#include "base/json/value.h"
#include "base/result.h"

namespace model {

enum class Role : std::uint8_t { admin, member, ia };
enum class AiMode : std::uint8_t { all, mentions, none };
// `public` and `private` are C++ keywords, hence the trailing underscore.
enum class ChannelType : std::uint8_t { public_, private_, dm };
enum class EventKind : std::uint8_t {
  channel_create,
  channel_update,
  channel_members,
  key_share,
  msg,
  msg_edit,
  msg_delete,
  reaction,
};

// The JSON name: "admin", "channel.members", ...
template <json::NamedEnum E>
constexpr std::string_view name(E e) {
  return json::enum_name(e);
}

// The value named exactly `text` (the `kind` column of the events table, for instance).
template <json::NamedEnum E>
constexpr std::optional<E> from_name(std::string_view text) {
  return json::enum_from_name<E>(text);
}

// The name as a JSON string value (for the front-end's trees and event bodies).
json::Value to_value(Role r);
json::Value to_value(AiMode m);
json::Value to_value(ChannelType t);

// The value form: a string or a one-member object naming the value, its member null.
base::Result<AiMode> ai_mode_from_value(const json::Value& v);
base::Result<ChannelType> channel_type_from_value(const json::Value& v);

// The buffered form of anchor messages: as the value form, the member also {}.
base::Result<Role> role_from_content_tag(json::ContentView c);
base::Result<EventKind> event_kind_from_content_tag(json::ContentView c);

}  // namespace model

template <>
struct json::EnumNames<model::Role> {
  static constexpr std::array<std::string_view, 3> kNames{"admin", "member", "ia"};
  static constexpr std::array<std::string_view, 3> kVariants{"Admin", "Member", "Ia"};
};

template <>
struct json::EnumNames<model::AiMode> {
  static constexpr std::array<std::string_view, 3> kNames{"all", "mentions", "none"};
  static constexpr std::array<std::string_view, 3> kVariants{"All", "Mentions", "None"};
};

template <>
struct json::EnumNames<model::ChannelType> {
  static constexpr std::array<std::string_view, 3> kNames{"public", "private", "dm"};
  static constexpr std::array<std::string_view, 3> kVariants{"Public", "Private", "Dm"};
};

template <>
struct json::EnumNames<model::EventKind> {
  static constexpr std::array<std::string_view, 8> kNames{
      "channel.create", "channel.update", "channel.members", "key.share",
      "msg",            "msg.edit",       "msg.delete",      "reaction"};
  static constexpr std::array<std::string_view, 8> kVariants{
      "ChannelCreate", "ChannelUpdate", "ChannelMembers", "KeyShare",
      "Msg",           "MsgEdit",       "MsgDelete",      "Reaction"};
};
