#include "tools/vokra-core-tool/records.h"

#include "core/model/space_info.h"
#include "core/spaces/spaces_file.h"

namespace tool {

std::span<const RecordEntry> record_entries() {
  static const std::vector<RecordEntry> entries = {
      record_entry<model::SpaceInfo>("SpaceInfo",
                                     {Form::text, Form::bytes, Form::buffered, Form::value}),
      record_entry<spaces::SpacesFile>("SpacesFile", {Form::bytes}),
  };
  return entries;
}

}  // namespace tool
