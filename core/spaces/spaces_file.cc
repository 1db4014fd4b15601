/*
 * Reads and writes spaces.json through the json record helpers, which take the members from the
 * json_fields lists of SpacesFile and SpaceEntry, and checks that a listed folder name is one the
 * registry may own.
 */
#include "core/spaces/spaces_file.h"

namespace spaces {

base::Result<SpacesFile> SpacesFile::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<SpacesFile>(bytes);
}

std::string SpacesFile::serialize_indented() const { return json::serialize_indented(*this); }
std::string SpacesFile::serialize() const { return json::serialize(*this); }
std::string SpacesFile::diag() const { return json::diag_text(*this); }

bool valid_space_dir(std::string_view dir) {
  if (dir == "core") return true;
  constexpr std::string_view kPrefix = "spaces/";
  // The length test alone rejects "spaces/../../../../x": it has 20 characters, and 23 are
  // required.
  if (dir.size() != kPrefix.size() + 16 || !dir.starts_with(kPrefix)) return false;
  return dir.substr(kPrefix.size()).find_first_not_of("0123456789abcdefABCDEF") ==
         std::string_view::npos;
}

}  // namespace spaces
