// A WebSocket client of the call engine's tile socket for tests, on Beast over loopback:
// connects to a "ws://127.0.0.1:PORT/PATH" URL and reads messages with a time limit.
// Thread-compatible.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace helper_testing {

struct WsMessage {
  bool binary = false;
  std::vector<std::uint8_t> bytes;
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

class WsClient {
 public:
  // Aborts the test program when the URL does not parse. connect() reports the handshake.
  explicit WsClient(const std::string& url);
  ~WsClient();

  // The handshake's outcome: true on 101.
  bool connect();
  // Nothing at the end of the connection or at the timeout (timed_out() tells which).
  std::optional<WsMessage> read(std::chrono::milliseconds timeout);
  bool timed_out() const { return timed_out_; }
  // The connection ended without a close frame (the last read saw the stream end).
  bool ended_without_close() const { return ended_without_close_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool timed_out_ = false;
  bool ended_without_close_ = false;
};

// Parts of a tile socket URL.
struct WsUrl {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};
std::optional<WsUrl> parse_ws_url(const std::string& url);

}  // namespace helper_testing
