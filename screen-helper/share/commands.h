// The share sub-command's command lines on standard input: one JSON object a line, tagged by
// its string member "cmd" ("key", "bitrate", "pause", "stop"). A reader thread turns them into
// ShareCommands on a channel that the share loop polls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "screen-helper/pipe/reader.h"

namespace base::sync {
// Only declared here: the parser builds without the channel's Asio side (the fuzz build).
template <class T>
class Channel;
}  // namespace base::sync

namespace share {

inline constexpr std::uint32_t kDefaultCommandKbps = 2000;

struct Key {
  bool operator==(const Key&) const = default;
};
struct Bitrate {
  std::uint32_t kbps = kDefaultCommandKbps;
  bool operator==(const Bitrate&) const = default;
};
struct Pause {
  bool on = false;
  bool operator==(const Pause&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
using ShareCommand = std::variant<Key, Bitrate, Pause, Stop>;
using CommandChannel = base::sync::Channel<ShareCommand>;

// The command of one line; nothing for a line that is not JSON, has no string "cmd" or names
// another command. "kbps" counts when it is a non-negative integer (its low 32 bits), else
// 2000; "on" when it is a boolean, else false.
std::optional<ShareCommand> parse_command(std::string_view line);

// The reader thread's body: reads `in` to its end, sending each command at once. The end of the
// input or a read error sends one Stop. A closed channel (the share has ended) ends the reader
// at the next command it would send.
void read_commands(std::unique_ptr<helper_pipe::Stdin> in, std::shared_ptr<CommandChannel> out);

}  // namespace share
