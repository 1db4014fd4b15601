// ClientMsg: everything a device says to the anchor of a space on the main stream, one message
// per frame. The device only writes these; it never reads one back (the developer tool reads
// them for its own use).
//
// Each operation is a record whose fields are declared once; the writing is one compact JSON
// object with the tag `op` first and the fields in their declared order. Optional strings are
// written as null, never left out; only `Invite::ttl_min` is left out when it holds no value.
// Writing cannot fail; the frame encoder refuses a body above the frame limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "core/model/directory.h"
#include "core/model/enums.h"
#include "core/model/event.h"

namespace wire {

// "Vokra " and the application version: the `app` of a session's or pairing's hello.
std::string app_label();
// The `caps` of a session's or pairing's hello; the probe sends none.
std::vector<std::string> session_caps();
// The operating system this device names in `pair_finish`.
inline constexpr std::string_view kDeviceOs = "linux";

struct ClientMsg {
  struct Hello {
    std::uint32_t proto = 1;
    std::string app;
    std::uint64_t cursor = 0;
    std::vector<std::string> caps;

    static constexpr std::string_view kOp = "hello";
    static constexpr std::string_view kJsonName = "Hello";
    static constexpr auto json_fields() {
      return std::tuple{json::required("proto", &Hello::proto), json::required("app", &Hello::app),
                        json::required("cursor", &Hello::cursor),
                        json::required("caps", &Hello::caps)};
    }
    bool operator==(const Hello&) const = default;
  };
  struct PairStart {
    std::string slot;
    std::string spake;  // Base64, no padding

    static constexpr std::string_view kOp = "pair_start";
    static constexpr std::string_view kJsonName = "PairStart";
    static constexpr auto json_fields() {
      return std::tuple{json::required("slot", &PairStart::slot),
                        json::required("spake", &PairStart::spake).as_secret()};
    }
    bool operator==(const PairStart&) const = default;
  };
  struct PairFinish {
    std::string mac;  // Base64, no padding
    std::string person_name;
    std::string device_name;
    std::string os;
    std::string boxkey;  // lower-case hex

    static constexpr std::string_view kOp = "pair_finish";
    static constexpr std::string_view kJsonName = "PairFinish";
    static constexpr auto json_fields() {
      return std::tuple{json::required("mac", &PairFinish::mac).as_secret(),
                        json::required("person_name", &PairFinish::person_name),
                        json::required("device_name", &PairFinish::device_name),
                        json::required("os", &PairFinish::os),
                        json::required("boxkey", &PairFinish::boxkey)};
    }
    bool operator==(const PairFinish&) const = default;
  };
  struct Push {
    std::vector<model::Event> events;

    static constexpr std::string_view kOp = "push";
    static constexpr std::string_view kJsonName = "Push";
    static constexpr auto json_fields() {
      return std::tuple{json::required("events", &Push::events)};
    }
    bool operator==(const Push&) const = default;
  };
  struct Ack {
    std::uint64_t cursor = 0;

    static constexpr std::string_view kOp = "ack";
    static constexpr std::string_view kJsonName = "Ack";
    static constexpr auto json_fields() { return std::tuple{json::required("cursor", &Ack::cursor)}; }
    bool operator==(const Ack&) const = default;
  };
  struct Read {
    std::string channel;
    std::uint64_t upto = 0;

    static constexpr std::string_view kOp = "read";
    static constexpr std::string_view kJsonName = "Read";
    static constexpr auto json_fields() {
      return std::tuple{json::required("channel", &Read::channel),
                        json::required("upto", &Read::upto)};
    }
    bool operator==(const Read&) const = default;
  };
  struct Typing {
    std::string channel;

    static constexpr std::string_view kOp = "typing";
    static constexpr std::string_view kJsonName = "Typing";
    static constexpr auto json_fields() {
      return std::tuple{json::required("channel", &Typing::channel)};
    }
    bool operator==(const Typing&) const = default;
  };
  struct Invite {
    std::string name;  // empty for a further device of an existing person
    model::Role role = model::Role::member;
    std::optional<std::string> person;     // written as null when absent
    std::optional<std::uint32_t> ttl_min;  // left out when absent

    static constexpr std::string_view kOp = "invite";
    static constexpr std::string_view kJsonName = "Invite";
    static constexpr auto json_fields() {
      return std::tuple{json::required("name", &Invite::name), json::required("role", &Invite::role),
                        json::optional("person", &Invite::person),
                        json::optional("ttl_min", &Invite::ttl_min)
                            .omit_when([](const std::optional<std::uint32_t>& v) { return !v; })};
    }
    bool operator==(const Invite&) const = default;
  };
  struct InvitesList {
    static constexpr std::string_view kOp = "invites_list";
    static constexpr std::string_view kJsonName = "InvitesList";
    static constexpr auto json_fields() { return std::tuple{}; }
    bool operator==(const InvitesList&) const = default;
  };
  struct InviteCancel {
    std::string slot;

    static constexpr std::string_view kOp = "invite_cancel";
    static constexpr std::string_view kJsonName = "InviteCancel";
    static constexpr auto json_fields() {
      return std::tuple{json::required("slot", &InviteCancel::slot)};
    }
    bool operator==(const InviteCancel&) const = default;
  };
  struct Settings {
    model::SpaceSettings settings;

    static constexpr std::string_view kOp = "settings";
    static constexpr std::string_view kJsonName = "Settings";
    static constexpr auto json_fields() {
      return std::tuple{json::required("settings", &Settings::settings)};
    }
    bool operator==(const Settings&) const = default;
  };
  struct RevokeDevice {
    std::string key;  // hex Ed25519 public key

    static constexpr std::string_view kOp = "revoke_device";
    static constexpr std::string_view kJsonName = "RevokeDevice";
    static constexpr auto json_fields() {
      return std::tuple{json::required("key", &RevokeDevice::key)};
    }
    bool operator==(const RevokeDevice&) const = default;
  };
  struct Ping {
    std::int64_t t = 0;  // core clock, Unix milliseconds

    static constexpr std::string_view kOp = "ping";
    static constexpr std::string_view kJsonName = "Ping";
    static constexpr auto json_fields() { return std::tuple{json::required("t", &Ping::t)}; }
    bool operator==(const Ping&) const = default;
  };
  struct SetAvatar {
    std::string person;
    std::optional<std::string> data;  // Base64 picture, no padding; null removes the picture

    static constexpr std::string_view kOp = "set_avatar";
    static constexpr std::string_view kJsonName = "SetAvatar";
    static constexpr auto json_fields() {
      return std::tuple{json::required("person", &SetAvatar::person),
                        json::optional("data", &SetAvatar::data).as_secret()};
    }
    bool operator==(const SetAvatar&) const = default;
  };
  struct RenameAi {
    std::string person;
    std::string name;

    static constexpr std::string_view kOp = "rename_ai";
    static constexpr std::string_view kJsonName = "RenameAi";
    static constexpr auto json_fields() {
      return std::tuple{json::required("person", &RenameAi::person),
                        json::required("name", &RenameAi::name)};
    }
    bool operator==(const RenameAi&) const = default;
  };
  struct RemovePerson {
    std::string person;

    static constexpr std::string_view kOp = "remove_person";
    static constexpr std::string_view kJsonName = "RemovePerson";
    static constexpr auto json_fields() {
      return std::tuple{json::required("person", &RemovePerson::person)};
    }
    bool operator==(const RemovePerson&) const = default;
  };
  // In the set, never sent.
  struct Unknown {
    static constexpr std::string_view kOp = "unknown";
    static constexpr std::string_view kJsonName = "Unknown";
    static constexpr auto json_fields() { return std::tuple{}; }
    bool operator==(const Unknown&) const = default;
  };

  using Op = std::variant<Hello, PairStart, PairFinish, Push, Ack, Read, Typing, Invite,
                          InvitesList, InviteCancel, Settings, RevokeDevice, Ping, SetAvatar,
                          RenameAi, RemovePerson, Unknown>;

  Op op;

  ClientMsg() = default;
  template <class T>
    requires std::is_constructible_v<Op, T&&>
  ClientMsg(T&& alternative) : op(std::forward<T>(alternative)) {}

  // The tag of the held operation.
  std::string_view op_name() const;

  // Appends the compact JSON writing to `out`.
  void serialize(std::string& out) const;
  std::string serialize() const;

  // Reads a message back from JSON text: the object form, members in any order, `op`
  // required. Developer tools only; the product never reads a ClientMsg.
  static base::Result<ClientMsg> from_str(std::string_view text);

  bool operator==(const ClientMsg&) const = default;
};

}  // namespace wire
