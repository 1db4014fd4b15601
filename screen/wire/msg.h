// The control messages of a screen share: HostMsg from the host to a viewer, ViewerMsg from a
// viewer to the host, one per control frame.
//
// A body is a JSON object whose member `op` (anywhere among the members) names the variant; an
// op this side does not know reads as Unknown, whatever else the object holds, so either side
// may learn new messages later. Known variants skip members they do not read; a repeated field
// fails. An array of the op and then the fields in declared order is read too; nothing writes
// one. Errors of the text carry a position, errors of a variant's fields do not.
//
// Writing is compact JSON: `op` first, then the fields in declared order. A report always
// writes its four keys (an absent latency as null); floats are written with a fraction
// (30.0), a non-finite one as null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "base/json/record.h"
#include "base/result.h"

namespace screen::wire {

#define VOKRA_SCREEN_VARIANT(Of, Name, op)                   \
  static constexpr std::string_view kOp = op;                \
  static constexpr std::string_view kJsonName = #Name;       \
  static constexpr std::string_view kJsonVariantOf = #Of;    \
  bool operator==(const Name&) const = default;

struct HostMsg {
  struct Welcome {
    std::string name;
    bool view_only = true;
    std::uint32_t kbps = 0;
    VOKRA_SCREEN_VARIANT(HostMsg, Welcome, "welcome")
    static constexpr auto json_fields() {
      return std::tuple{json::required("name", &Welcome::name),
                        json::required("view_only", &Welcome::view_only),
                        json::required("kbps", &Welcome::kbps)};
    }
  };
  struct Denied {
    std::string reason;
    VOKRA_SCREEN_VARIANT(HostMsg, Denied, "denied")
    static constexpr auto json_fields() {
      return std::tuple{json::required("reason", &Denied::reason)};
    }
  };
  struct Pong {
    std::uint64_t t = 0;  // the ping's, unchanged
    std::uint64_t s = 0;  // the host's wall clock, microseconds since 1970
    VOKRA_SCREEN_VARIANT(HostMsg, Pong, "pong")
    static constexpr auto json_fields() {
      return std::tuple{json::required("t", &Pong::t), json::required("s", &Pong::s)};
    }
  };
  struct Paused {
    bool on = false;
    VOKRA_SCREEN_VARIANT(HostMsg, Paused, "paused")
    static constexpr auto json_fields() {
      return std::tuple{json::required("on", &Paused::on)};
    }
  };
  struct Ended {
    VOKRA_SCREEN_VARIANT(HostMsg, Ended, "ended")
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Unknown {
    VOKRA_SCREEN_VARIANT(HostMsg, Unknown, "unknown")
    static constexpr auto json_fields() { return std::tuple{}; }
  };

  using Variant = std::variant<Welcome, Denied, Pong, Paused, Ended, Unknown>;
  Variant msg;

  HostMsg() : msg(Unknown{}) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  HostMsg(T&& alternative) : msg(std::forward<T>(alternative)) {}

  // Appends the JSON form to `out`.
  void serialize(std::string& out) const;
  // One whole frame body: the message, then only whitespace.
  static base::Result<HostMsg> deserialize(std::span<const std::uint8_t> body);

  bool operator==(const HostMsg&) const = default;
};

struct ViewerMsg {
  struct Hello {
    std::string share;
    std::string token;  // standard Base64, as announced
    std::uint32_t proto = 1;
    std::string app;
    VOKRA_SCREEN_VARIANT(ViewerMsg, Hello, "hello")
    static constexpr auto json_fields() {
      return std::tuple{json::required("share", &Hello::share),
                        json::required("token", &Hello::token),
                        json::required("proto", &Hello::proto),
                        json::required("app", &Hello::app)};
    }
  };
  struct Report {
    std::uint64_t seq = 0;
    std::optional<double> lat_ms;  // none: no latency measured
    std::uint32_t queue = 0;
    double fps = 0.0;
    VOKRA_SCREEN_VARIANT(ViewerMsg, Report, "report")
    static constexpr auto json_fields() {
      return std::tuple{json::required("seq", &Report::seq),
                        json::optional("lat_ms", &Report::lat_ms),
                        json::defaulted("queue", &Report::queue, [] { return std::uint32_t{0}; }),
                        json::defaulted("fps", &Report::fps, [] { return 0.0; })};
    }
  };
  struct Key {
    VOKRA_SCREEN_VARIANT(ViewerMsg, Key, "key")
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Ping {
    std::uint64_t t = 0;  // the viewer's wall clock, microseconds since 1970
    VOKRA_SCREEN_VARIANT(ViewerMsg, Ping, "ping")
    static constexpr auto json_fields() { return std::tuple{json::required("t", &Ping::t)}; }
  };
  struct Bye {
    VOKRA_SCREEN_VARIANT(ViewerMsg, Bye, "bye")
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Unknown {
    VOKRA_SCREEN_VARIANT(ViewerMsg, Unknown, "unknown")
    static constexpr auto json_fields() { return std::tuple{}; }
  };

  using Variant = std::variant<Hello, Report, Key, Ping, Bye, Unknown>;
  Variant msg;

  ViewerMsg() : msg(Unknown{}) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ViewerMsg(T&& alternative) : msg(std::forward<T>(alternative)) {}

  void serialize(std::string& out) const;
  static base::Result<ViewerMsg> deserialize(std::span<const std::uint8_t> body);

  bool operator==(const ViewerMsg&) const = default;
};

#undef VOKRA_SCREEN_VARIANT

}  // namespace screen::wire
