/*
 * Tests the command parser against a table of lines, and the reader thread's body against real
 * pipes. Most reader tests call read_commands directly, then drain everything it queued once it
 * has returned. The last runs it asynchronously with the channel already closed, and only bounds
 * how long it takes to return.
 */
#include "screen-helper/share/commands.h"

#include "base/sync/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace share {
namespace {

using namespace std::chrono_literals;

TEST(ShareCommandParseTest, Lines) {
  struct Case {
    std::string line;
    std::optional<ShareCommand> command;
  };
  // The bitrate rows pin the boundaries: 0 is kept; a negative, a fraction or a string falls back
  // to 2000; 2^32 and 2^32+1 wrap to 0 and 1.
  const Case cases[] = {
      {R"({"cmd":"key"})", Key{}},
      {R"({"cmd":"stop"})", Stop{}},
      {R"({"cmd":"bitrate"})", Bitrate{2000}},
      {R"({"cmd":"bitrate","kbps":800})", Bitrate{800}},
      {R"({"cmd":"bitrate","kbps":0})", Bitrate{0}},
      {R"({"cmd":"bitrate","kbps":-5})", Bitrate{2000}},
      {R"({"cmd":"bitrate","kbps":1.5})", Bitrate{2000}},
      {R"({"cmd":"bitrate","kbps":"800"})", Bitrate{2000}},
      {R"({"cmd":"bitrate","kbps":4294967296})", Bitrate{0}},
      {R"({"cmd":"bitrate","kbps":4294967297})", Bitrate{1}},
      {R"({"cmd":"pause"})", Pause{false}},
      {R"({"cmd":"pause","on":1})", Pause{false}},
      {R"({"cmd":"pause","on":true})", Pause{true}},
      {R"({"on":true,"cmd":"pause","extra":[1,2]})", Pause{true}},
      {R"({"cmd":"STOP"})", std::nullopt},
      {R"({"cmd":["stop"]})", std::nullopt},
      {R"({"cmd":"resume"})", std::nullopt},
      {R"(["stop"])", std::nullopt},
      {R"("stop")", std::nullopt},
      {"", std::nullopt},
      {"stop", std::nullopt},
      {R"({"cmd":"stop")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_command(c.line), c.command);
  }
}

// A pipe whose read end the reader owns.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_write();
    ::close(r);
  }
  void write(const std::string& text) {
    ASSERT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Setting the descriptor to -1 keeps the destructor, which calls this again, from closing it
  // twice.
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// try_receive gives nothing once the channel is empty, so this collects every command already sent
// without blocking.
std::vector<ShareCommand> drain(CommandChannel& ch) {
  std::vector<ShareCommand> out;
  while (auto c = ch.try_receive()) out.push_back(*c);
  return out;
}

TEST(ShareCommandReaderTest, CommandsInOrderThenOneStopAtTheEnd) {
  Pipe pipe;
  pipe.write("{\"cmd\":\"key\"}\r\nnot json\n\n{\"cmd\":\"STOP\"}\n"
             "{\"cmd\":\"bitrate\",\"kbps\":800}\n{\"cmd\":\"pause\",\"on\":true}");
  // Closing the write end gives the reader its end of input and so its Stop. The last line is read
  // even without a newline, while the CRLF, non-JSON, blank and STOP lines add nothing beyond the
  // key.
  pipe.close_write();
  auto ch = std::make_shared<CommandChannel>();
  read_commands(std::make_unique<helper_pipe::Stdin>(pipe.r), ch);
  EXPECT_EQ(drain(*ch),
            (std::vector<ShareCommand>{Key{}, Bitrate{800}, Pause{true}, Stop{}}));
}

TEST(ShareCommandReaderTest, ReadErrorEndsWithStop) {
  Pipe pipe;
  // The second line's bytes make the reading fail, so the third key is never sent and the final
  // Stop directly follows the first key.
  pipe.write("{\"cmd\":\"key\"}\n\xff\xfe\n{\"cmd\":\"key\"}\n");
  pipe.close_write();
  auto ch = std::make_shared<CommandChannel>();
  read_commands(std::make_unique<helper_pipe::Stdin>(pipe.r), ch);
  EXPECT_EQ(drain(*ch), (std::vector<ShareCommand>{Key{}, Stop{}}));
}

TEST(ShareCommandReaderTest, GoneReceiverEndsTheReaderAtItsNextCommand) {
  Pipe pipe;  // the write end stays open: only the closed channel can end the reader
  auto ch = std::make_shared<CommandChannel>();
  // The channel is closed before anything is written. "nothing" yields no command, so only the key
  // line's send can end the reader.
  ch->close();
  pipe.write("nothing\n{\"cmd\":\"key\"}\n");
  auto done = std::async(std::launch::async, [&] {
    read_commands(std::make_unique<helper_pipe::Stdin>(pipe.r), ch);
  });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  pipe.close_write();  // lets a reader that missed the close end, so the test does not hang
}

}  // namespace
}  // namespace share
