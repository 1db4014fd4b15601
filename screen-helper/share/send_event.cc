/*
 * Serializes the event to text and sends its bytes as a single JSON record part through the given
 * output.
 */
#include "screen-helper/share/send_event.h"

#include "screen-helper/pipe/record.h"

namespace share {

void send_event(const json::Value& event, helper_pipe::Output& out) {
  const std::string text = event.to_string();
  const helper_pipe::Bytes part(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  (void)out.write_record(helper_pipe::kJson, {part});
}

}  // namespace share
