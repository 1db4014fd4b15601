// WsStream: a client WebSocket, over plain TCP or over web TLS, seen as a byte stream that the
// inner TLS connection runs on.
//
// Every write goes out as one binary message. Reads deliver the payloads of binary messages in
// order, skipping text messages (Beast answers pings and drops pongs itself); a close message or
// the end of the connection reads as end of stream. Message boundaries mean nothing.
// One read and one write may be in flight at once (what asio::ssl::stream issues); everything
// runs on the executor the stream was made with, a strand.
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

namespace relay_signal {

namespace asio = boost::asio;
namespace beast = boost::beast;

using PlainWs = beast::websocket::stream<asio::ip::tcp::socket>;
using TlsWs = beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>>;

class WsStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit WsStream(std::unique_ptr<PlainWs> ws) : ws_(std::move(ws)) {}
  explicit WsStream(std::unique_ptr<TlsWs> ws) : ws_(std::move(ws)) {}

  executor_type get_executor() {
    return std::visit([](auto& ws) -> executor_type { return ws->get_executor(); }, ws_);
  }
  // The TCP socket underneath: closing it aborts every operation of every layer.
  asio::ip::tcp::socket& socket() {
    return std::visit([](auto& ws) -> asio::ip::tcp::socket& { return beast::get_lowest_layer(*ws); }, ws_);
  }
  using lowest_layer_type = asio::ip::tcp::socket;
  lowest_layer_type& lowest_layer() { return socket(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{this, buffers}, token, get_executor());
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{this, buffers}, token, get_executor());
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    WsStream* s;
    MutableBuffers buffers;
    bool reading = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      if (reading) {
        reading = false;
        if (ec == beast::websocket::error::closed || ec == asio::error::eof ||
            ec == asio::ssl::error::stream_truncated) {
          self.complete(asio::error::eof, 0);
          return;
        }
        if (ec) {
          self.complete(ec, 0);
          return;
        }
        const bool binary = std::visit([](auto& ws) { return ws->got_binary(); }, s->ws_);
        if (binary) {
          s->unread_ = std::move(s->incoming_);
        }
        s->incoming_.clear();
      }
      if (asio::buffer_size(buffers) == 0) {
        self.complete({}, 0);
        return;
      }
      if (s->unread_.size() == 0) {
        reading = true;
        std::visit([&](auto& ws) { ws->async_read(s->incoming_, std::move(self)); }, s->ws_);
        return;
      }
      const std::size_t n = asio::buffer_copy(buffers, s->unread_.data());
      s->unread_.consume(n);
      self.complete({}, n);
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    WsStream* s;
    ConstBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      if (!started) {
        started = true;
        std::visit(
            [&](auto& ws) {
              ws->binary(true);
              ws->async_write(buffers, std::move(self));
            },
            s->ws_);
        return;
      }
      self.complete(ec, ec ? 0 : asio::buffer_size(buffers));
    }
  };

  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws_;
  beast::flat_buffer incoming_;  // the message being read
  beast::flat_buffer unread_;    // the rest of the last binary message
};

}  // namespace relay_signal
