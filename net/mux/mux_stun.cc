// STUN probes of a Mux: their pending table lives under the Mux's one mutex, and their requests
// leave through the real socket, never through a relay route.
#include "net/mux/mux.h"

namespace mux {

class StunPort final : public stun::Port {
 public:
  explicit StunPort(Mux& m) : mux_(m) {}

  void enter_pending(const stun::TxId& id, std::shared_ptr<stun::ReplySlot> slot) override {
    std::lock_guard lock(mux_.mu_);
    mux_.pending_.enter(id, std::move(slot));
  }
  void remove_pending(const stun::TxId& id, const stun::ReplySlot* slot) override {
    std::lock_guard lock(mux_.mu_);
    mux_.pending_.remove(id, slot);
  }
  asio::awaitable<base::Result<void>> send_to(const stun::Endpoint& to,
                                              std::span<const std::uint8_t> bytes) override {
    co_return co_await mux::send_to(mux_, bytes, to);
  }

 private:
  Mux& mux_;
};

stun::Port& Mux::stun_port() {
  std::lock_guard lock(mu_);
  if (!stun_port_) stun_port_ = std::make_unique<StunPort>(*this);
  return *stun_port_;
}

asio::awaitable<base::Result<udp::endpoint>> Mux::stun(udp::endpoint server) {
  co_return co_await stun::probe(stun_port(), server);
}

}  // namespace mux
