// Until the QUIC server endpoint is there, the listener only holds the UDP port, so the ready
// line names a real port and a second anchor cannot take it.
#include <boost/asio/ip/udp.hpp>

#include "tools/test-anchor/listener.h"

namespace test_anchor {

namespace {

class UdpListener : public Listener {
 public:
  explicit UdpListener(asio::ip::udp::socket s) : socket_(std::move(s)) {}
  std::uint16_t port() const override { return socket_.local_endpoint().port(); }
  void stop() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::ip::udp::socket socket_;
};

}  // namespace

core::Result<std::unique_ptr<Listener>> start_listener(asio::any_io_executor ex, Anchor&,
                                                       const std::string& bind,
                                                       std::uint16_t port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(bind, ec);
  if (ec) return core::fail(core::Error("dirección no válida: " + bind));
  asio::ip::udp::socket s(ex);
  s.open(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) s.bind({addr, port}, ec);
  if (ec) return core::fail(core::Error("enlazar " + bind + ": " + ec.message()));
  std::unique_ptr<Listener> l = std::make_unique<UdpListener>(std::move(s));
  return l;
}

}  // namespace test_anchor
