#include "tools/vokra-core-tool/records.h"

#include "core/model/event.h"
#include "core/model/space_info.h"

namespace tool {

std::span<const RecordEntry> record_entries() {
  static const std::vector<RecordEntry> entries = {
      record_entry<model::SpaceInfo>("SpaceInfo",
                                     {Form::text, Form::bytes, Form::buffered, Form::value}),
      record_entry<model::Event>("Event", {Form::text, Form::bytes, Form::buffered}),
      record_entry<model::Stored>("Stored", {Form::buffered}),
      record_entry<model::PushResult>("PushResult", {Form::buffered}),
  };
  return entries;
}

}  // namespace tool
