// What the modes of screen-peer share: output lines, the identity file, the synthetic frame
// payload the host modes send and the viewer checks, and standard input as a queue of lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/encoding.h"
#include "base/result.h"
#include "base/sync/channel.h"
#include "net/identity/identity.h"

namespace screen_peer {

// The modes; argv[1] is the mode's name. Each gives the exit code.
int run_host(int argc, char** argv);
int run_view(int argc, char** argv);
int run_raw_host(int argc, char** argv);

// The reason and the usage on standard error; 2.
int usage(const std::string& why);

// One line on standard output, whole, whichever thread says it.
void say(const std::string& line);

// {"KEY":"TEXT"}, the text escaped.
std::string text_line(std::string_view key, std::string_view text);

// Wall clock microseconds since 1970 (0 before).
std::uint64_t now_us();

base::Result<identity::Identity> read_identity(const std::string& path);

// Sequence, capture time (8 bytes each, big-endian), a CRC-32 of what follows (4 bytes), then
// filler; at least 20 bytes.
base::Bytes synthetic_payload(std::uint64_t seq, std::uint64_t capture_us, std::size_t size);
// Whether `payload` is the synthetic payload of frame `seq`.
bool payload_intact(std::uint64_t seq, std::span<const std::uint8_t> payload);

// Standard input, a line at a time, read by a thread of its own from start() on. The channel
// closes at the end of input or after "quit", which is passed on.
class Commands {
 public:
  Commands() = default;
  ~Commands();  // waits for a started reader, which stops after "quit" or the end of input
  void start();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;
  std::shared_ptr<base::sync::Channel<std::string>> lines = std::make_shared<base::sync::Channel<std::string>>();

 private:
  std::thread reader_;
};

}  // namespace screen_peer
