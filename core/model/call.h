// The records a message carries when it stands for a call or a shared screen. Stored as text in
// the `call` and `screen` columns of `messages`; nested as bytes in message and edit bodies.
// The readers check form only: any state, device or media text is taken as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/result.h"
#include "core/model/fields.h"

namespace model {

struct Call {
  std::string id;     // every message of one call carries the same id
  std::string state;  // "ringing" or "live" while in progress; any other text ends it
  std::string media;  // "audio" or "video"
  std::string device;  // key of the device that posted the record
  std::vector<std::string> addrs;
  std::vector<std::string> relays;
  std::string token;  // secret: joins the call
  std::vector<std::string> ring;
  std::int64_t started = 0;  // Unix ms
  std::optional<std::int64_t> ended;
  bool takeover = false;
  bool ai = false;

  static constexpr std::string_view kJsonName = "Call";
  static constexpr auto json_fields() {
    using List = std::vector<std::string>;
    return std::tuple{
        json::required("id", &Call::id),
        json::required("state", &Call::state),
        json::defaulted("media", &Call::media, [] { return std::string(); }),
        json::required("device", &Call::device),
        json::defaulted("addrs", &Call::addrs, [] { return List(); }).omit_if_empty(),
        json::defaulted("relays", &Call::relays, [] { return List(); }).omit_if_empty(),
        json::defaulted("token", &Call::token, [] { return std::string(); })
            .omit_if_empty()
            .as_secret(),
        json::defaulted("ring", &Call::ring, [] { return List(); }).omit_if_empty(),
        json::defaulted("started", &Call::started, [] { return std::int64_t{0}; }),
        maybe("ended", &Call::ended).omit_when(no_value),
        json::defaulted("takeover", &Call::takeover, [] { return false; }).omit_if_false(),
        json::defaulted("ai", &Call::ai, [] { return false; }),
    };
  }

  // One whole column text (only whitespace may follow).
  static base::Result<Call> from_str(std::string_view text);
  static base::Result<Call> from_slice(std::span<const std::uint8_t> bytes);
  static base::Result<Call> visit_str(json::Reader& r);
  static base::Result<Call> visit_slice(json::Reader& r);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const Call&) const = default;
};

struct ScreenShare {
  std::string id;
  std::string state;  // "live" while shared
  std::string device;
  std::vector<std::string> addrs;
  std::string token;  // secret: joins the share
  std::string source;
  std::int64_t started = 0;
  std::optional<std::int64_t> ended;
  bool ai = false;
  bool control = false;
  std::vector<std::string> relays;

  static constexpr std::string_view kJsonName = "ScreenShare";
  static constexpr auto json_fields() {
    using List = std::vector<std::string>;
    return std::tuple{
        json::required("id", &ScreenShare::id),
        json::required("state", &ScreenShare::state),
        json::required("device", &ScreenShare::device),
        json::defaulted("addrs", &ScreenShare::addrs, [] { return List(); }).omit_if_empty(),
        json::defaulted("token", &ScreenShare::token, [] { return std::string(); })
            .omit_if_empty()
            .as_secret(),
        json::defaulted("source", &ScreenShare::source, [] { return std::string(); }),
        json::defaulted("started", &ScreenShare::started, [] { return std::int64_t{0}; }),
        maybe("ended", &ScreenShare::ended).omit_when(no_value),
        json::defaulted("ai", &ScreenShare::ai, [] { return false; }),
        json::defaulted("control", &ScreenShare::control, [] { return false; }),
        json::defaulted("relays", &ScreenShare::relays, [] { return List(); }).omit_if_empty(),
    };
  }

  static base::Result<ScreenShare> from_str(std::string_view text);
  static base::Result<ScreenShare> from_slice(std::span<const std::uint8_t> bytes);
  static base::Result<ScreenShare> visit_str(json::Reader& r);
  static base::Result<ScreenShare> visit_slice(json::Reader& r);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const ScreenShare&) const = default;
};

}  // namespace model
