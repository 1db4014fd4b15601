#include "screen-helper/testing/ws_client.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace helper_testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  WsUrl url;
  asio::io_context io;
  // io is declared before ws, so it is built before the stream that uses it.
  beast::websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
};

std::optional<WsUrl> parse_ws_url(const std::string& url) {
  const std::string prefix = "ws://";
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  const auto colon = url.find(':', prefix.size());
  const auto slash = url.find('/', prefix.size());
  if (colon == std::string::npos || slash == std::string::npos || colon > slash) return std::nullopt;
  WsUrl out;
  out.host = url.substr(prefix.size(), colon - prefix.size());
  out.port = static_cast<std::uint16_t>(std::atoi(url.substr(colon + 1, slash - colon - 1).c_str()));
  out.path = url.substr(slash);
  return out;
}

WsClient::WsClient(const std::string& url) : impl_(std::make_unique<Impl>()) {
  auto parsed = parse_ws_url(url);
  if (!parsed) {
    std::fprintf(stderr, "not a tile socket URL: %s\n", url.c_str());
    std::abort();
  }
  impl_->url = *parsed;
}

WsClient::~WsClient() = default;

bool WsClient::connect() {
  beast::error_code ec;
  // make_address accepts only a numeric address and throws on a host name.
  const tcp::endpoint at(asio::ip::make_address(impl_->url.host), impl_->url.port);
  beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(5));
  beast::get_lowest_layer(impl_->ws).socket().connect(at, ec);
  if (ec) return false;
  impl_->ws.read_message_max(std::uint64_t{64} << 20);
  impl_->ws.handshake(impl_->url.host, impl_->url.path, ec);
  return !ec;
}

std::optional<WsMessage> WsClient::read(std::chrono::milliseconds timeout) {
  timed_out_ = false;
  std::optional<WsMessage> out;
  beast::error_code result;
  impl_->buffer.clear();
  beast::get_lowest_layer(impl_->ws).expires_after(timeout);
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
  // restart() is needed because run() leaves the context stopped once its work is done; run()
  // returns here when the one read completes or times out.
  impl_->io.restart();
  impl_->io.run();
  if (result) {
    timed_out_ = result == beast::error::timeout;
    // Any error other than a timeout or a received close frame counts as the stream ending without
    // close.
    ended_without_close_ = !timed_out_ && result != beast::websocket::error::closed;
    return std::nullopt;
  }
  WsMessage m;
  m.binary = impl_->ws.got_binary();
  const auto data = impl_->buffer.data();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  m.bytes.assign(p, p + data.size());
  return m;
}

}  // namespace helper_testing
