/*
 * Adapts a weakly held Mux to the DataSink interface: each delivery locks the weak pointer and
 * forwards the channel and bytes, or drops them once the Mux is gone.
 */
#include "net/signal/mux_sink.h"

namespace relay_signal {
namespace {

class MuxSink final : public DataSink {
 public:
  explicit MuxSink(std::weak_ptr<mux::Mux> m) : mux_(std::move(m)) {}
  void deliver(std::uint64_t chan, std::span<const std::uint8_t> bytes) override {
    if (auto m = mux_.lock()) m->deliver(chan, bytes);
  }

 private:
  std::weak_ptr<mux::Mux> mux_;
};

}  // namespace

std::shared_ptr<DataSink> mux_sink(std::weak_ptr<mux::Mux> m) { return std::make_shared<MuxSink>(std::move(m)); }

}  // namespace relay_signal
