// An in-memory connection for tests of the anchor without a network: the test holds the
// device's ends of the streams, the anchor the other ends. Single-threaded, like the anchor.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tools/test-anchor/connection.h"

namespace test_anchor {

// One direction of a stream.
class Pipe {
 public:
  explicit Pipe(asio::any_io_executor ex) : wake_(ex) {}
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  void write(std::span<const std::uint8_t> buf);
  void finish();
  void fail();  // the connection went away: readers get an error
 private:
  void notify() { wake_.cancel(); }
  std::deque<std::uint8_t> data_;
  bool finished_ = false;
  bool failed_ = false;
  asio::steady_timer wake_;
};

class PipeStream : public Stream {
 public:
  PipeStream(std::int64_t id, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : id_(id), in_(std::move(in)), out_(std::move(out)) {}
  std::int64_t id() const override { return id_; }
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<base::Result<void>> write_all(std::span<const std::uint8_t> buf) override;
  asio::awaitable<base::Result<void>> finish() override;

 private:
  std::int64_t id_;
  std::shared_ptr<Pipe> in_, out_;
};

class MemoryConnection : public Connection {
 public:
  MemoryConnection(asio::any_io_executor ex, std::string peer_key);

  // Device side.
  std::shared_ptr<Stream> open_stream();  // the device's end of a new bidirectional stream
  void peer_close(std::uint64_t code, std::string reason);
  // What the anchor did: closed (with code and reason) or vanished.
  const std::optional<CloseInfo>& anchor_close() const { return anchor_close_; }
  bool vanished() const { return vanished_; }
  void idle_timeout();  // what a vanished connection meets

  // Anchor side.
  std::string peer_key() const override { return peer_key_; }
  std::string peer_address() const override { return "127.0.0.1:50000"; }
  asio::awaitable<std::shared_ptr<Stream>> accept_stream() override;
  CloseInfo close_info() const override { return *ended_; }
  base::Result<std::array<std::uint8_t, 32>> export_keying_material(
      std::string_view label, std::span<const std::uint8_t> context) override;
  void close(std::uint64_t code, std::string_view reason) override;
  void vanish() override { vanished_ = true; }

 private:
  void end(CloseInfo info);
  asio::any_io_executor ex_;
  std::string peer_key_;
  std::array<std::uint8_t, 32> tls_secret_{};
  std::deque<std::shared_ptr<Stream>> pending_;
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::optional<CloseInfo> ended_;
  std::optional<CloseInfo> anchor_close_;
  bool vanished_ = false;
  std::int64_t next_id_ = 0;
  asio::steady_timer wake_;
};

}  // namespace test_anchor
