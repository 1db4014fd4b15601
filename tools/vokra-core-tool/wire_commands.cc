// Commands over the anchor protocol's frames: client-frame, read-frames.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/wire/client_msg.h"
#include "core/wire/frame.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

namespace asio = boost::asio;

// Standard input as a receive stream: a pipe or terminal through Asio; a regular file, which
// epoll cannot watch, by plain reads.
class StdinStream : public wire::RecvStream {
 public:
  explicit StdinStream(asio::io_context& io) : fd_(io) {
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return;
    boost::system::error_code ec;
    fd_.assign(::dup(STDIN_FILENO), ec);
    async_ = !ec;
  }

  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    if (!async_) {
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n >= 0) co_return static_cast<std::size_t>(n);
        if (errno != EINTR) co_return base::fail(base::Error::io("leer la entrada", errno));
      }
    }
    auto [ec, n] = co_await fd_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec == asio::error::operation_aborted) co_return base::fail(wire::cancelled_error());
    if (ec) co_return base::fail(base::Error(ec.message()));
    co_return n;
  }

 private:
  asio::posix::stream_descriptor fd_;
  bool async_ = false;
};

// client-frame: one ClientMsg as JSON on stdin; its frame bytes on stdout.
int client_frame(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto msg = wire::ClientMsg::from_str(read_stdin());
  if (!msg) return tool::fail(msg.error());
  auto frame = wire::encode_client_frame(*msg);
  if (!frame) return tool::fail(frame.error());
  write_out(*frame);
  return 0;
}

asio::awaitable<base::Result<void>> print_frames(wire::RecvStream& in) {
  for (;;) {
    auto m = co_await wire::read_server_frame(in);
    if (!m) co_return base::fail(std::move(m).error());
    if (!*m) co_return base::Result<void>{};
    write_line((*m)->debug_text());
  }
}

// read-frames: stdin as a receive stream; one debug line per ServerMsg until the clean end.
int read_frames(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  asio::io_context io;
  StdinStream in(io);
  std::optional<base::Result<void>> result;
  asio::co_spawn(io, print_frames(in), [&](std::exception_ptr, base::Result<void> r) {
    result.emplace(std::move(r));
  });
  io.run();
  if (!result) return tool::fail(base::Error("lectura interrumpida"));
  if (!*result) return tool::fail(result->error());
  return 0;
}

const Command kWireCommands[] = {
    {"client-frame", "", client_frame},
    {"read-frames", "", read_frames},
};

}  // namespace

std::span<const Command> wire_commands() { return kWireCommands; }

}  // namespace tool
