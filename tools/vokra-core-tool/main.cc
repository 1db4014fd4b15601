// vokra-core-tool COMMAND [ARGS...]: see tool.h for the contract every command keeps.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "tools/vokra-core-tool/tool.h"

namespace {

// Groups are concatenated in this order. main takes the first command whose name matches, so on a
// duplicate name the earlier group wins.
std::vector<tool::Command> all_commands() {
  std::vector<tool::Command> all;
  for (auto group : {tool::json_commands(), tool::encoding_commands(), tool::crypto_commands(),
                     tool::model_commands(), tool::store_commands(), tool::spaces_commands(),
                     tool::lan_commands(), tool::device_commands(),
                     tool::invite_commands(),
                     tool::wire_commands(),
                     tool::media_wire_commands(),
                     tool::client_commands(),
                     tool::quic_commands(),
                     tool::relay_commands(),
                     tool::publication_commands(),
                     tool::messaging_commands(),
                     tool::session_commands(),
                     tool::reach_commands(),
                     tool::live_commands(),
                     tool::app_commands(),
                     tool::links_commands(),
                     tool::screen_commands(),
                     tool::glue_commands(),
                     tool::call_commands(),
                     tool::ui_commands()}) {
    all.insert(all.end(), group.begin(), group.end());
  }
  return all;
}

// Each command is listed with its usage text on stderr. Exit code 2 covers both a missing and an
// unknown command.
int print_usage(const std::vector<tool::Command>& commands) {
  std::string text = "usage: vokra-core-tool COMMAND [ARGS...]\ncommands:\n";
  for (const auto& c : commands) {
    text += "  ";
    text += c.name;
    if (!c.usage.empty()) {
      text += ' ';
      text += c.usage;
    }
    text += '\n';
  }
  tool::write_err(text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Tools stay quiet unless asked: logging is off without VOKRA_LOG.
  if (const char* filter = std::getenv("VOKRA_LOG")) {
    base::log::init(filter);
  } else {
    base::log::init("off");
  }
  auto commands = all_commands();
  if (argc < 2) return print_usage(commands);
  std::string_view name = argv[1];
  // Command arguments exclude the program name and the command name.
  std::vector<std::string_view> args(argv + 2, argv + argc);
  for (const auto& c : commands) {
    // Each command receives its own entry, so it can print its own usage line on bad arguments.
    if (c.name == name) return c.run(c, args);
  }
  return print_usage(commands);
}
