// What the command groups over one space folder share: opening it as the application would,
// and printing the notifications it sent.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/sync/broadcast.h"
#include "core/client/client.h"

namespace tool {

// The space in folder `dir`, opened with this machine's name and the tool's labels.
base::Result<std::shared_ptr<client::Client>> open_space(std::string_view dir);

// Prints every notification `rx` holds, one JSON object a line.
void print_notes(base::sync::Receiver<client::UiEvent>& rx);

}  // namespace tool
