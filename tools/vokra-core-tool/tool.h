// vokra-core-tool: a developer's command line over the core's readers, writers and primitives.
//
// Contract of every command: standard input is read as binary; the result goes to standard
// output and the exit code is 0. A failure prints the error's display text and "\n" on standard
// error and exits 1; bad usage prints the usage line and exits 2. Text results end with "\n";
// raw bytes are written as they are.
//
// Commands live in tables, one source file per group; a group adds rows, nothing else changes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tool {

using Args = std::span<const std::string_view>;

struct Command {
  std::string_view name;
  std::string_view usage;  // the arguments after the name, e.g. "[--keyed KEYHEX]"
  int (*run)(const Command& self, Args args);
};

// The groups, each defined in its own source file.
std::span<const Command> json_commands();
std::span<const Command> encoding_commands();
std::span<const Command> crypto_commands();
std::span<const Command> model_commands();
std::span<const Command> store_commands();
std::span<const Command> spaces_commands();
std::span<const Command> lan_commands();
std::span<const Command> device_commands();
std::span<const Command> invite_commands();
std::span<const Command> wire_commands();
std::span<const Command> media_wire_commands();
std::span<const Command> client_commands();
std::span<const Command> relay_commands();
std::span<const Command> quic_commands();
std::span<const Command> publication_commands();
std::span<const Command> messaging_commands();
std::span<const Command> session_commands();
std::span<const Command> reach_commands();
std::span<const Command> live_commands();
std::span<const Command> app_commands();
std::span<const Command> links_commands();
std::span<const Command> screen_commands();
std::span<const Command> glue_commands();
std::span<const Command> call_commands();
std::span<const Command> ui_commands();

// The whole of standard input, as bytes.
std::string read_stdin();
// Writes bytes to standard output as they are.
void write_out(std::string_view bytes);
// Writes a text line (adds "\n").
void write_line(std::string_view text);
// Writes bytes to standard error as they are.
void write_err(std::string_view bytes);
// Reports `e` on standard error; returns the failure exit code 1.
int fail(const base::Error& e);
// Reports bad usage of `c`; returns exit code 2.
int usage(const Command& c);

// What the tool tells a space it opens, as the application would.
inline constexpr std::string_view kAppLabel = "Vokra 0.5.3";
inline constexpr std::string_view kOsName = "linux";
// This machine's host name, or "linux" when it has none.
std::string host_name();
// An error for arguments the command cannot use.
inline base::Error usage_error(std::string text) { return base::Error(std::move(text)); }

}  // namespace tool
