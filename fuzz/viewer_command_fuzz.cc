// Fuzzes what the viewer makes of a kind-2 record: the command reader, then the command applied
// to a viewer without a window. The state must stay one of its five values, a clock offset
// must come only from an integer, and nothing may crash or hang.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "screen-helper/viewer/run.h"
#include "screen-helper/viewer/window.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto command = viewer::read_command(std::span<const std::uint8_t>(data, size));
  if (!command) return 0;
  viewer::ViewerApp app({}, std::make_shared<viewer::DecodeShared>(), {});
  viewer::apply_command(app, *command);
  if (static_cast<std::uint8_t>(app.state) > 4) std::abort();
  if (app.clock_offset_us) {
    const json::Value* off = command->find("offset_us");
    if (!off || !off->is_number() || off->as_number().is_f64()) std::abort();
  }
  return 0;
}
