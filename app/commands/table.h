// The front-end's 88 commands: each row's name, kind, arguments in the order they are decoded,
// and body. A row without a body yet decodes its arguments and answers "not_available".
//
// sync and inline rows run on the main thread and answer before dispatch returns; async rows
// run on the application's runtime and answer when their body ends.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/args.h"

namespace lib {
struct AppState;
}
namespace shell {
struct CommandCall;
}

namespace commands {

inline constexpr std::string_view kNotAvailable = "not_available";
inline constexpr std::string_view kNoSpace = "no_space";

enum class CommandKind { sync, inline_, async };

// How one argument is decoded (see args.h for the failure texts).
enum class ArgType {
  text,            // string
  opt_text,        // string?
  boolean,         // boolean
  opt_boolean,     // boolean?
  opt_integer,     // integer? (i64)
  unsigned_,       // unsigned integer (u64)
  opt_unsigned,    // unsigned integer? (u32)
  limit,           // unsigned integer (u32)
  opt_limit,       // unsigned integer? (u32)
  text_list,       // list of string
  app_settings,    // AppSettings
  space_settings,  // SpaceSettings
  file_ref,        // FileRef
  role,            // Role
  opt_ai_mode,     // AiMode?
  inline_files,    // list of {name, data}
  note_source,     // the note's source object
  attachments,     // list of attachments
  any,             // any JSON value
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// A body's answer: the result as JSON text, or the error text.
using Outcome = std::expected<std::string, std::string>;

// What a body receives besides its arguments. `state` is null only where no application runs
// (unit tests of the table alone).
struct CallContext {
  std::shared_ptr<lib::AppState> state;
  shell::CommandCall& call;
};

using SyncBody = Outcome (*)(CallContext& ctx, const Args& args);
using AsyncBody = boost::asio::awaitable<Outcome> (*)(CallContext& ctx, const Args& args);

inline constexpr std::size_t kMaxArgs = 8;

struct Command {
  std::string_view name;
  CommandKind kind = CommandKind::sync;
  std::array<ArgSpec, kMaxArgs> arg_array{};
  std::size_t arg_count = 0;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;

  std::span<const ArgSpec> args() const { return {arg_array.data(), arg_count}; }
  bool built() const { return sync != nullptr || async != nullptr; }
};

// Every row, in the table's order of areas.
std::span<const Command> commands();

// The row named exactly `name` (byte for byte), or null. Allocates nothing.
const Command* find_command(std::string_view name);

// Decodes the row's arguments in order; the first failure's argument error, or nothing.
std::optional<ArgError> decode_args(const Command& row, const Args& args);

}  // namespace commands
