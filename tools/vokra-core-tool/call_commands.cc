// The call and update group: live call and share messages posted, and call messages edited, as
// the app does it (for the clean-up's and the ringing's tests); the install kind with its manual
// command as the app works them out.
#include <string>

#include "base/clock.h"
#include "base/ids.h"
#include "core/client/client.h"
#include "core/client/publications/calls.h"
#include "app/update/service.h"
#include "tools/vokra-core-tool/space_helpers.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// post-call DIR CHANNEL: a live audio call of this device; prints the message id.
int run_post_call(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  model::Call call;
  call.id = base::new_id();
  call.state = "live";
  call.media = "audio";
  call.started = base::now_ms();
  auto id = client::post_call_message(**c, args[1], "Call", std::move(call));
  if (!id) return tool::fail(id.error());
  write_line(*id);
  return 0;
}

// post-screen DIR CHANNEL: a live share of this device's first monitor; prints the message id.
int run_post_screen(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  model::ScreenShare share;
  share.id = base::new_id();
  share.state = "live";
  share.device = (*c)->device_key();
  share.source = "monitor:0";
  share.started = base::now_ms();
  auto id = client::post_screen_message(**c, args[1], "Sharing my screen", std::move(share));
  if (!id) return tool::fail(id.error());
  write_line(*id);
  return 0;
}

// update-call DIR MSG TEXT STATE: the app's edit of its own open call message, made on a stopped
// device's space (tests end a call from outside the app).
int run_update_call(const Command& self, Args args) {
  if (args.size() != 4) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  if (auto updated = client::update_call_message(**c, args[1], args[2], args[3]); !updated) {
    return tool::fail(updated.error());
  }
  return 0;
}

int run_install_kind(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  write_line(update::detect_install_kind().value_or("none"));
  return 0;
}

int run_manual_install(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  write_line(update::manual_install_command(args[0]));
  return 0;
}

constexpr Command kCallCommands[] = {
    {"post-call", "DIR CHANNEL", run_post_call},
    {"post-screen", "DIR CHANNEL", run_post_screen},
    {"update-call", "DIR MSG TEXT STATE", run_update_call},
    {"install-kind", "", run_install_kind},
    {"manual-install", "PATH", run_manual_install},
};

}  // namespace

std::span<const Command> call_commands() { return kCallCommands; }

}  // namespace tool
