// spaces.json: the list of the spaces joined on this device, each with the folder (relative to
// the data folder) that holds its store.
//
// Written indented, members in declaration order, no final line break. Read from the file's
// bytes: "v" and "spaces" required ("v" any u32), "id" and "dir" required, "added" 0 when
// absent; unknown members skipped, a repeated one refused; only whitespace after the value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace spaces {

struct SpaceEntry {
  std::string id;
  std::string dir;
  std::int64_t added = 0;  // milliseconds since 1970

  static constexpr std::string_view kJsonName = "SpaceEntry";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("id", &SpaceEntry::id),
        json::required("dir", &SpaceEntry::dir),
        json::defaulted("added", &SpaceEntry::added, [] { return std::int64_t{0}; }),
    };
  }

  bool operator==(const SpaceEntry&) const = default;
};

struct SpacesFile {
  std::uint32_t v = 1;
  std::vector<SpaceEntry> spaces;

  static constexpr std::string_view kJsonName = "SpacesFile";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("v", &SpacesFile::v),
        json::required("spaces", &SpacesFile::spaces),
    };
  }

  static base::Result<SpacesFile> from_slice(std::span<const std::uint8_t> bytes);

  // The file's form: indented.
  std::string serialize_indented() const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const SpacesFile&) const = default;
};

// Whether `dir` is a space folder this registry can own: "core", or "spaces/" followed by 16
// hexadecimal digits. Anything else ("../x", an absolute path) would reach outside the data
// folder.
bool valid_space_dir(std::string_view dir);

}  // namespace spaces
