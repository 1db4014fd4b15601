// The records that carry signed events: `Event` (one signed change of a space, as its author
// made it and as every device keeps it in the `raw` column), `Enc` (the sealed content of an
// event), `Stored` (an event as the anchor delivers it, with its order number) and `PushResult`
// (the anchor's answer to one pushed event).
//
// `body` is a sorted value tree: its writing, and with it the signed bytes and the event id, do
// not depend on the spacing, member order, number spelling or escapes it was received with.
// `author` and `sig` are held and written exactly as read: the event id covers the held `sig`
// text, so re-casing it would give a stored event another id than the received one.
// Nothing here checks a signature, a key or the form of `v`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/content.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/model/enums.h"
#include "core/model/fields.h"

namespace model {

struct Enc {
  std::uint32_t epoch = 0;  // >= 1000000: imported history (key of epoch - 1000000)
  std::string ct;           // Base64, standard alphabet, no padding; decoded only to open it

  static constexpr std::string_view kJsonName = "Enc";
  static constexpr auto json_fields() {
    return std::tuple{json::required("epoch", &Enc::epoch), json::required("ct", &Enc::ct)};
  }

  bool operator==(const Enc&) const = default;
};

struct Event {
  std::uint32_t v = 1;
  std::string channel;
  std::string author;  // the author device's key, hex
  std::string person;
  std::uint64_t seq = 0;
  std::int64_t ts = 0;  // Unix milliseconds on the author's clock
  EventKind kind = EventKind::msg;
  json::Value body;  // null when the content is sealed in `enc`
  std::optional<Enc> enc;
  std::string sig;  // hex

  static constexpr std::string_view kJsonName = "Event";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("v", &Event::v),
        json::required("channel", &Event::channel),
        json::required("author", &Event::author),
        json::required("person", &Event::person),
        json::required("seq", &Event::seq),
        json::required("ts", &Event::ts),
        json::required("kind", &Event::kind),
        json::defaulted("body", &Event::body, [] { return json::Value(); }),
        maybe("enc", &Event::enc).omit_when([](const std::optional<Enc>& e) { return !e; }),
        json::required("sig", &Event::sig),
    };
  }

  // Reads one whole `raw` text (only whitespace may follow).
  static base::Result<Event> from_str(std::string_view text);
  static base::Result<Event> from_slice(std::span<const std::uint8_t> bytes);
  // Reads one event at the reader's cursor.
  static base::Result<Event> visit_str(json::Reader& r);
  // An element of an anchor message, buffered.
  static base::Result<Event> visit_content(json::ContentView c);
  static base::Result<Event> from_content(json::ContentView c) { return visit_content(c); }

  // Appends the compact writing: v, channel, author, person, seq, ts, kind, body, [enc,] sig.
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const Event&) const = default;
};

struct Stored {
  std::uint64_t n = 0;  // the anchor's order number
  std::int64_t at = 0;  // required by the form, never used
  Event ev;

  static constexpr std::string_view kJsonName = "Stored";
  static constexpr auto json_fields() {
    return std::tuple{json::required("n", &Stored::n), json::required("at", &Stored::at),
                      json::required("ev", &Stored::ev)};
  }

  static base::Result<Stored> visit_content(json::ContentView c);
  static base::Result<Stored> from_content(json::ContentView c) { return visit_content(c); }
  std::string diag() const;

  bool operator==(const Stored&) const = default;
};

struct PushResult {
  std::string id;                  // the pushed event's id
  std::optional<std::uint64_t> n;  // present: accepted under this number
  std::optional<std::string> error;  // the refusal's reason, when the anchor gives one

  static constexpr std::string_view kJsonName = "PushResult";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &PushResult::id), maybe("n", &PushResult::n),
                      maybe("error", &PushResult::error)};
  }

  static base::Result<PushResult> visit_content(json::ContentView c);
  static base::Result<PushResult> from_content(json::ContentView c) { return visit_content(c); }
  std::string diag() const;

  bool operator==(const PushResult&) const = default;
};

}  // namespace model
