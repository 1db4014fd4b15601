// signed-bytes: the exact bytes a record's signature covers.
#include "core/model/avatars.h"
#include "core/model/directory.h"
#include "core/model/endpoints.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

template <class T>
int print_signed_bytes() {
  auto signed_record = T::from_str(read_stdin());
  if (!signed_record) return tool::fail(signed_record.error());
  write_out(signed_record->signed_bytes());
  return 0;
}

// signed-bytes SignedDirectory|SignedAvatars|SignedEndpoints: reads a stored signed record
// (its meta text) and writes the bytes its signature covers, exactly, without a newline.
int signed_bytes(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  if (args[0] == "SignedDirectory") return print_signed_bytes<model::SignedDirectory>();
  if (args[0] == "SignedAvatars") return print_signed_bytes<model::SignedAvatars>();
  if (args[0] == "SignedEndpoints") return print_signed_bytes<model::SignedEndpoints>();
  return usage(self);
}

// avatar-url: reads one Avatar (text) and prints the data URL the front-end may show.
int avatar_url(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto avatar = model::Avatar::from_str(read_stdin());
  if (!avatar) return tool::fail(avatar.error());
  auto url = avatar->data_url();
  if (!url) return tool::fail(base::Error("sin imagen"));
  write_out(*url + "\n");
  return 0;
}

const Command kModelCommands[] = {
    {"signed-bytes", "SignedDirectory|SignedAvatars|SignedEndpoints", signed_bytes},
    {"avatar-url", "", avatar_url},
};

}  // namespace

std::span<const Command> model_commands() { return kModelCommands; }

}  // namespace tool
