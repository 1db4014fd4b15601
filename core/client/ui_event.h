// UiEvent: the change notifications a Client broadcasts to the application, and their JSON
// form for the front-end (one object: "type" beside the variant's members, in byte order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "core/model/call.h"

namespace client {

enum class ConnectionState : std::uint8_t { not_joined, connecting, online, offline, revoked };
// "not_joined", "connecting", "online", "offline", "revoked".
std::string_view state_text(ConnectionState s);

namespace ui {
struct Connection {
  ConnectionState state = ConnectionState::not_joined;
  bool operator==(const Connection&) const = default;
};
struct Directory {
  bool operator==(const Directory&) const = default;
};
struct Channels {
  bool operator==(const Channels&) const = default;
};
struct Message {
  std::string channel;
  std::string id;
  std::string person;
  bool mention = false;
  std::optional<std::string> thread;
  std::string preview;
  bool mine = false;  // written on this very device
  bool own = false;   // written by the user, on any of the user's devices
  bool recent = false;
  std::optional<std::string> special;  // "screen", "call" or none
  bool operator==(const Message&) const = default;
};
struct Call {
  std::string channel;
  std::string msg;
  std::string person;
  std::string author;
  model::Call call;
  bool mine = false;
  bool recent = false;
  bool operator==(const Call&) const = default;
};
struct Changed {
  std::string channel;
  bool operator==(const Changed&) const = default;
};
struct Receipts {
  bool operator==(const Receipts&) const = default;
};
struct Presence {
  std::vector<std::string> online;
  bool operator==(const Presence&) const = default;
};
struct Typing {
  std::string channel;
  std::string person;
  bool operator==(const Typing&) const = default;
};
struct Nearby {
  bool operator==(const Nearby&) const = default;
};
struct Avatars {
  bool operator==(const Avatars&) const = default;
};
}  // namespace ui

using UiEvent = std::variant<ui::Connection, ui::Directory, ui::Channels, ui::Message, ui::Call,
                             ui::Changed, ui::Receipts, ui::Presence, ui::Typing, ui::Nearby,
                             ui::Avatars>;

// The tag text: "connection", "directory", ...
std::string_view ui_event_type(const UiEvent& ev);
json::Value ui_event_value(const UiEvent& ev);
// Compact JSON of ui_event_value.
std::string ui_event_json(const UiEvent& ev);

}  // namespace client
