// ServerMsg: every message the anchor of a space sends a device on the main stream, read from
// the body of one frame. The device never writes one.
//
// A body is a JSON object tagged by `op` (anywhere among its members) or an array of the tag
// and then the field values in declared order. A tag this device does not know reads as
// Unknown, whatever the rest holds, as long as it is well-formed JSON within 127 levels of
// nesting (dropped members included). Errors of the text itself carry a position; errors of
// the selected alternative's fields do not. The result owns everything; nothing refers to the
// body.
//
// debug_text() is the one-line form for logs and "respuesta inesperada: " errors:
// `CaughtUp { head: 7 }`, `Unknown`. Invitation codes, SPAKE2 messages, confirmation MACs and
// avatar pictures show only their length.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/reader.h"
#include "base/json/readers.h"
#include "base/json/record.h"
#include "base/result.h"
#include "core/model/avatars.h"
#include "core/model/directory.h"
#include "core/model/endpoints.h"
#include "core/model/event.h"
#include "core/model/fields.h"
#include "core/model/invite_info.h"
#include "core/model/space_info.h"

namespace wire {

// A signed directory as a message field: read through SignedDirectory::from_content, which
// keeps the body's text for the signature check.
struct SignedDirectoryKind {
  template <json::Order O>
  static base::Result<void> read(json::TreeView<O> c, model::SignedDirectory& out) {
    static_assert(O == json::Order::received, "only buffered content carries directories");
    auto d = model::SignedDirectory::from_content(c);
    if (!d) return base::fail(std::move(d).error());
    out = std::move(*d);
    return {};
  }
  static void diag(json::Diag& d, const model::SignedDirectory& v);
};

struct ServerMsg {
#define VOKRA_SERVER_VARIANT(Name, op)                             \
  static constexpr std::string_view kOp = op;                      \
  static constexpr std::string_view kJsonName = #Name;             \
  static constexpr std::string_view kJsonVariantOf = "ServerMsg"; \
  bool operator==(const Name&) const = default;

  struct Welcome {
    model::SpaceInfo space;
    model::SignedDirectory directory;
    std::string person;
    std::uint64_t last_seq = 0;
    std::uint64_t head = 0;
    std::string host;
    std::vector<std::string> caps;

    VOKRA_SERVER_VARIANT(Welcome, "welcome")
    static constexpr auto json_fields() {
      return std::tuple{
          json::required("space", &Welcome::space),
          json::required<SignedDirectoryKind>("directory", &Welcome::directory),
          json::required("person", &Welcome::person),
          json::required("last_seq", &Welcome::last_seq),
          json::required("head", &Welcome::head),
          json::defaulted("host", &Welcome::host, [] { return std::string(); }),
          json::defaulted("caps", &Welcome::caps, [] { return std::vector<std::string>(); }),
      };
    }
  };
  struct NeedPair {
    std::string space_name;
    VOKRA_SERVER_VARIANT(NeedPair, "need_pair")
    static constexpr auto json_fields() {
      return std::tuple{json::required("space_name", &NeedPair::space_name)};
    }
  };
  struct PairSpake {
    std::string spake;  // Base64
    VOKRA_SERVER_VARIANT(PairSpake, "pair_spake")
    static constexpr auto json_fields() {
      return std::tuple{json::required("spake", &PairSpake::spake).as_secret()};
    }
  };
  struct PairOk {
    model::SpaceInfo space;
    model::SignedDirectory directory;
    std::string person;
    std::string mac;  // Base64, 32 bytes
    VOKRA_SERVER_VARIANT(PairOk, "pair_ok")
    static constexpr auto json_fields() {
      return std::tuple{json::required("space", &PairOk::space),
                        json::required<SignedDirectoryKind>("directory", &PairOk::directory),
                        json::required("person", &PairOk::person),
                        json::required("mac", &PairOk::mac).as_secret()};
    }
  };
  struct PairFail {
    std::string reason;
    VOKRA_SERVER_VARIANT(PairFail, "pair_fail")
    static constexpr auto json_fields() {
      return std::tuple{json::required("reason", &PairFail::reason)};
    }
  };
  struct PushAck {
    std::vector<model::PushResult> results;
    VOKRA_SERVER_VARIANT(PushAck, "push_ack")
    static constexpr auto json_fields() {
      return std::tuple{json::required("results", &PushAck::results)};
    }
  };
  struct Events {
    std::vector<model::Stored> events;
    bool backfill = false;
    VOKRA_SERVER_VARIANT(Events, "events")
    static constexpr auto json_fields() {
      return std::tuple{json::required("events", &Events::events),
                        json::defaulted("backfill", &Events::backfill, [] { return false; })};
    }
  };
  struct CaughtUp {
    std::uint64_t head = 0;
    VOKRA_SERVER_VARIANT(CaughtUp, "caught_up")
    static constexpr auto json_fields() {
      return std::tuple{json::required("head", &CaughtUp::head)};
    }
  };
  struct Directory {
    model::SignedDirectory directory;
    VOKRA_SERVER_VARIANT(Directory, "directory")
    static constexpr auto json_fields() {
      return std::tuple{json::required<SignedDirectoryKind>("directory", &Directory::directory)};
    }
  };
  struct Receipts {
    std::map<std::string, std::uint64_t> delivered;  // person -> position
    std::vector<json::ReadTriple> read;               // (channel, person, position)
    VOKRA_SERVER_VARIANT(Receipts, "receipts")
    static constexpr auto json_fields() {
      return std::tuple{
          json::defaulted("delivered", &Receipts::delivered,
                          [] { return std::map<std::string, std::uint64_t>(); }),
          json::defaulted("read", &Receipts::read, [] { return std::vector<json::ReadTriple>(); })};
    }
  };
  struct Presence {
    std::vector<std::string> online;
    VOKRA_SERVER_VARIANT(Presence, "presence")
    static constexpr auto json_fields() {
      return std::tuple{json::required("online", &Presence::online)};
    }
  };
  struct Typing {
    std::string channel;
    std::string person;
    VOKRA_SERVER_VARIANT(Typing, "typing")
    static constexpr auto json_fields() {
      return std::tuple{json::required("channel", &Typing::channel),
                        json::required("person", &Typing::person)};
    }
  };
  struct InviteCode {
    std::string code;
    std::int64_t expires = 0;  // Unix milliseconds
    VOKRA_SERVER_VARIANT(InviteCode, "invite_code")
    static constexpr auto json_fields() {
      return std::tuple{json::required("code", &InviteCode::code).as_secret(),
                        json::required("expires", &InviteCode::expires)};
    }
  };
  struct Invites {
    std::vector<model::InviteInfo> items;
    VOKRA_SERVER_VARIANT(Invites, "invites")
    static constexpr auto json_fields() {
      return std::tuple{json::required("items", &Invites::items)};
    }
  };
  struct Error {
    std::string message;
    VOKRA_SERVER_VARIANT(Error, "error")
    static constexpr auto json_fields() {
      return std::tuple{json::required("message", &Error::message)};
    }
  };
  struct Pong {
    std::int64_t t = 0;
    std::int64_t anchor = 0;
    VOKRA_SERVER_VARIANT(Pong, "pong")
    static constexpr auto json_fields() {
      return std::tuple{json::required("t", &Pong::t), json::required("anchor", &Pong::anchor)};
    }
  };
  struct Avatars {
    model::SignedAvatars avatars;
    VOKRA_SERVER_VARIANT(Avatars, "avatars")
    static constexpr auto json_fields() {
      return std::tuple{json::required("avatars", &Avatars::avatars)};
    }
  };
  struct Endpoints {
    model::SignedEndpoints endpoints;
    VOKRA_SERVER_VARIANT(Endpoints, "endpoints")
    static constexpr auto json_fields() {
      return std::tuple{json::required("endpoints", &Endpoints::endpoints)};
    }
  };
  struct RenameAiResult {
    std::string person;
    std::optional<std::string> error;  // none: done
    VOKRA_SERVER_VARIANT(RenameAiResult, "rename_ai_result")
    static constexpr auto json_fields() {
      return std::tuple{json::required("person", &RenameAiResult::person),
                        model::maybe("error", &RenameAiResult::error)};
    }
  };
  struct RemovePersonResult {
    std::string person;
    std::optional<std::string> error;  // none: done
    VOKRA_SERVER_VARIANT(RemovePersonResult, "remove_person_result")
    static constexpr auto json_fields() {
      return std::tuple{json::required("person", &RemovePersonResult::person),
                        model::maybe("error", &RemovePersonResult::error)};
    }
  };
  // Any other tag; nothing of the message is kept.
  struct Unknown {
    VOKRA_SERVER_VARIANT(Unknown, "")
    static constexpr auto json_fields() { return std::tuple{}; }
  };
#undef VOKRA_SERVER_VARIANT

  using Variant =
      std::variant<Welcome, NeedPair, PairSpake, PairOk, PairFail, PushAck, Events, CaughtUp,
                   Directory, Receipts, Presence, Typing, InviteCode, Invites, Error, Pong,
                   Avatars, Endpoints, RenameAiResult, RemovePersonResult, Unknown>;

  Variant msg;

  ServerMsg() : msg(Unknown{}) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ServerMsg(T&& alternative) : msg(std::forward<T>(alternative)) {}

  // One whole frame body: the message, then only whitespace.
  static base::Result<ServerMsg> from_slice(std::span<const std::uint8_t> body);
  // One message at the reader's cursor; the cursor is left after it.
  static base::Result<ServerMsg> deserialize(json::Reader& r);

  std::string debug_text() const;
  std::string diag() const { return debug_text(); }

  bool operator==(const ServerMsg&) const = default;
};

inline std::string debug_text(const ServerMsg& m) { return m.debug_text(); }

}  // namespace wire
