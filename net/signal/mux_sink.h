// Channel data from a relay connection into a Mux: each datagram enters the Mux's route of its
// channel, as if it had come from the channel's synthetic address.
#pragma once

#include <memory>

#include "net/mux/mux.h"
#include "net/signal/signal.h"

namespace relay_signal {

// Holds the Mux weakly: the Mux's routes hold the connection's data senders, whose forwarders
// hold the connection and so its sink; a strong hold would keep both alive for ever. Data that
// comes after the Mux is gone is dropped.
std::shared_ptr<DataSink> mux_sink(std::weak_ptr<mux::Mux> m);

}  // namespace relay_signal
