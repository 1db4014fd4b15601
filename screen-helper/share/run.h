// The share sub-command: one capture source, fitted into the maximum size, encoded as H.264 and
// streamed as video records on standard output at a steady pace, while command lines on
// standard input ask for key frames, bit rates, pauses and the end. Its state goes out as JSON
// events ("ready", "stats", "stopped", "cancelled", "error").
// Everything runs on the calling thread except the command reader, which feeds a channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/sync/channel.h"
#include "screen-helper/capture/frame.h"
#include "screen-helper/codec/codec.h"
#include "screen-helper/entry/options.h"
#include "screen-helper/pipe/writer.h"
#include "screen-helper/share/commands.h"

namespace share {

// What the loop works with, replaceable in tests.
struct ShareDeps {
  using Clock = std::chrono::steady_clock;
  std::function<base::Result<std::unique_ptr<capture::CaptureSource>>(const std::string&)>
      open_source;
  std::function<base::Result<std::unique_ptr<codec::Encoder>>(const codec::EncodeParams&)>
      open_encoder;
  std::function<base::Result<void>(const capture::ScreenRect&)> start_border;
  std::function<Clock::time_point()> now;  // pacing, intervals, statistics
  helper_pipe::Output& out;
  // Called once the source opened: the channel the commands arrive on. The loop closes it
  // when the share ends.
  std::function<std::shared_ptr<CommandChannel>()> start_commands;
  // Waits up to `timeout` of `now`'s time for the next command, which it takes; the real one
  // waits on the channel itself.
  std::function<std::optional<ShareCommand>(CommandChannel&, Clock::duration)> wait_command =
      real_wait_command;

  static std::optional<ShareCommand> real_wait_command(CommandChannel& commands,
                                                       Clock::duration timeout);

  // The real ones: the synthetic source for ids beginning "fake", the desktop otherwise; the
  // encoder chain; standard output; a detached reader thread over standard input.
  static ShareDeps real();
};

// Derived settings.
std::uint32_t base_rate(std::uint32_t fps);         // clamped into 5..60
std::uint32_t start_kbps(std::uint32_t kbps);       // at least 150
// The frame rate for a bit-rate command of `kbps`.
std::uint32_t rate_for_kbps(std::uint32_t base, std::uint32_t kbps);

base::Result<void> run_with(const entry::ShareOptions& options, ShareDeps& deps);
base::Result<void> run(entry::ShareOptions options);

}  // namespace share
