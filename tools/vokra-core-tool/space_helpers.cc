/*
 * Opens the registry and single spaces with the same host, OS and app labels, prints queued
 * notifications, and joins the blocking pool when a command ends.
 */
#include "tools/vokra-core-tool/space_helpers.h"

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/sync/blocking.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {

base::Result<std::shared_ptr<spaces::SpaceRegistry>> load_registry() {
  return spaces::load(base::fs::default_data_dir(), host_name(), std::string(kOsName),
                      std::string(kAppLabel));
}

base::Result<std::shared_ptr<client::Client>> open_space(std::string_view dir) {
  return client::open({std::filesystem::path(dir), host_name(), std::string(kOsName),
                       std::string(kAppLabel)});
}

void print_notes(base::sync::Receiver<client::UiEvent>& rx) {
  while (auto r = rx.try_receive()) {
    // Only alternative 0 is printed; other events are still taken off the receiver and dropped.
    if (r->index() == 0) write_line(client::ui_event_json(std::get<0>(*r)));
  }
}

void end_blocking_work() { base::sync::blocking_pool().join(); }

}  // namespace tool
