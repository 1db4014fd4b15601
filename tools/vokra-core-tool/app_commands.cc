// The application group: the start-up of vokra-app without its window, its settings file and
// its questions to the desktop.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/commands/error_code.h"
#include "app/commands/settings.h"
#include "app/commands/translate.h"
#include "app/lib/platform.h"
#include "app/lib/run.h"
#include "base/encoding.h"
#include "base/json/value.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// app-prepare [--exe PATH] [ARG...]: a normal start up to the shell, without the one-shot modes;
// prints the current space, the background flag and the start link.
int run_app_prepare(const Command& self, Args args) {
  lib::PrepareOptions options;
  options.logging = false;
  options.modes = false;
  std::vector<std::string> argv = {"vokra-app"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--exe" && argv.size() == 1 && !options.exe) {
      if (i + 1 >= args.size()) return usage(self);
      options.exe = std::filesystem::path(std::string(args[++i]));
    } else {
      argv.emplace_back(args[i]);
    }
  }
  lib::Prepared prepared = lib::prepare_start(lib::StartArgs::from_strings(std::move(argv)), options);
  if (auto* status = std::get_if<int>(&prepared)) return *status;
  auto& ctx = std::get<lib::StartContext>(prepared);
  const auto link = ctx.state->start_link.get();
  write_line("current=" + ctx.state->current_space.get() +
             " background=" + (ctx.background ? "true" : "false") + " link=" + link.value_or("-"));
  return 0;
}

// error-code: stdin holds an error's message, then one cause per line; prints the command
// layer's answer for it.
int run_error_code(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  std::string text = read_stdin();
  if (text.ends_with('\n')) text.pop_back();
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::optional<base::Error> chain;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    base::Error e(*it);
    chain = chain ? std::move(e).with_cause(*chain) : std::move(e);
  }
  write_line(lib::error_code(*chain));
  return 0;
}

// translate LANG KEY...: the back-end's text for each KEY, one line each (texts are one line);
// exit 1 and no output when a key has none.
int run_translate(const Command& self, Args args) {
  if (args.size() < 2) return usage(self);
  std::string out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto text = commands::translate(args[0], args[i]);
    if (!text) {
      write_err("sin texto\n");
      return 1;
    }
    out += *text;
    out += '\n';
  }
  write_out(out);
  return 0;
}

int run_settings_load(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  write_line(commands::load_settings(std::string(args[0])).serialize());
  return 0;
}

int run_settings_save(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto value = json::Value::from_slice(base::as_bytes(read_stdin()));
  if (!value) return tool::fail(value.error());
  auto s = commands::settings_from_value(*value);
  if (!s) return tool::fail(s.error());
  if (auto saved = commands::save_settings(std::string(args[0]), *s); !saved) {
    return tool::fail(saved.error());
  }
  return 0;
}

int run_settings_adjust(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto s = commands::read_settings_file(read_stdin());
  if (!s) return tool::fail(s.error());
  const bool changed = commands::adjust_settings_at_start(*s, args[0]);
  write_line(s->serialize());
  write_line(changed ? "changed" : "unchanged");
  return 0;
}

int run_system_language(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  write_line(lib::system_language());
  return 0;
}

int run_system_theme(const Command& self, Args args) {
  std::string theme = "system";
  if (args.size() == 2 && args[0] == "--theme") {
    theme = std::string(args[1]);
  } else if (!args.empty()) {
    return usage(self);
  }
  write_line(lib::system_theme_for(theme) ? "dark" : "light");
  return 0;
}

int run_open_temp_dir(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto dir = lib::open_temp_dir();
  if (!dir) return tool::fail(dir.error());
  write_line(dir->string());
  return 0;
}

constexpr Command kAppCommands[] = {
    {"app-prepare", "[--exe PATH] [ARG...]", run_app_prepare},
    {"settings-load", "DIR", run_settings_load},
    {"settings-save", "DIR", run_settings_save},
    {"settings-adjust", "SPACE_ID", run_settings_adjust},
    {"system-language", "", run_system_language},
    {"system-theme", "[--theme T]", run_system_theme},
    {"open-temp-dir", "", run_open_temp_dir},
    {"error-code", "", run_error_code},
    {"translate", "LANG KEY...", run_translate},
};

}  // namespace

std::span<const Command> app_commands() { return kAppCommands; }

}  // namespace tool
