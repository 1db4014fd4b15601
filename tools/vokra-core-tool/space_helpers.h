// What the command groups over one space folder share: opening it as the application would,
// and printing the notifications it sent.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/sync/broadcast.h"
#include "core/client/client.h"
#include "core/spaces/registry.h"

namespace tool {

// The registry of the data folder, loaded with this machine's name and the tool's labels.
base::Result<std::shared_ptr<spaces::SpaceRegistry>> load_registry();

// The space in folder `dir`, opened with this machine's name and the tool's labels.
base::Result<std::shared_ptr<client::Client>> open_space(std::string_view dir);

// Prints every notification `rx` holds, one JSON object a line.
void print_notes(base::sync::Receiver<client::UiEvent>& rx);

// Called once a command's io_context has stopped and before it goes: the blocking pool's last
// work, which resumes on that io_context, finishes while the io_context can still take (and on
// its destruction drop) the continuation. The pool takes no work after this, so a command runs
// its sessions once.
void end_blocking_work();

}  // namespace tool
