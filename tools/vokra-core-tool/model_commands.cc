// signed-bytes: the exact bytes a record's signature covers.
#include "core/model/directory.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// signed-bytes SignedDirectory: reads a stored signed directory (meta "directory" text) and
// writes the bytes its signature covers, exactly, without a newline.
int signed_bytes(const Command& self, Args args) {
  if (args.size() != 1 || args[0] != "SignedDirectory") return usage(self);
  auto sd = model::SignedDirectory::from_str(read_stdin());
  if (!sd) return tool::fail(sd.error());
  write_out(sd->signed_bytes());
  return 0;
}

const Command kCommands[] = {
    {"signed-bytes", "SignedDirectory", signed_bytes},
};

}  // namespace

std::span<const Command> model_commands() { return kCommands; }

}  // namespace tool
