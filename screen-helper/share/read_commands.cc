// The command reader thread's body, apart from the line parser so that the parser builds
// without the channel (the fuzz build has no base/sync).
#include <utility>

#include "base/sync/channel.h"
#include "screen-helper/share/commands.h"

namespace share {

void read_commands(std::unique_ptr<helper_pipe::Stdin> in, std::shared_ptr<CommandChannel> out) {
  for (;;) {
    auto line = in->read_line();
    if (!line || !*line) break;
    if (auto command = parse_command(**line)) {
      if (!out->try_send(std::move(*command))) return;
    }
  }
  in.reset();
  (void)out->try_send(Stop{});
}

}  // namespace share
