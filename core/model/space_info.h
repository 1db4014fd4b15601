// SpaceInfo: the identity of a space as its anchor hands it out, kept in the space's store
// under meta "space". A device never creates one; it reads it and writes it again.
//
// `space_key` (hex) verifies the space's signed records and is decoded only by those checks;
// `anchor_key` is compared as text with the key the anchor's connection presents, never decoded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/content.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"

namespace model {

struct SpaceInfo {
  std::string id;
  std::string name;
  std::string space_key;
  std::string anchor_key;
  std::int64_t created = 0;  // the anchor's time stamp, carried unchanged

  static constexpr std::string_view kJsonName = "SpaceInfo";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("id", &SpaceInfo::id),
        json::required("name", &SpaceInfo::name),
        json::required("space_key", &SpaceInfo::space_key),
        json::required("anchor_key", &SpaceInfo::anchor_key),
        json::required("created", &SpaceInfo::created),
    };
  }

  static base::Result<SpaceInfo> from_str(std::string_view text);
  static base::Result<SpaceInfo> from_slice(std::span<const std::uint8_t> bytes);
  static base::Result<SpaceInfo> from_value(const json::Value& v);
  static base::Result<SpaceInfo> from_content(json::ContentView c);
  static base::Result<SpaceInfo> visit_str(json::Reader& r);

  // Compact, members in declaration order.
  std::string serialize() const;
  // A sorted tree: anchor_key, created, id, name, space_key.
  json::Value to_value() const;
  std::string diag() const;

  bool operator==(const SpaceInfo&) const = default;
};

}  // namespace model
