/*
 * Keeps one process-wide sink in an atomic pointer; mark_hop forwards each point to it, if one is
 * installed.
 */
#include "core/client/session/hops.h"

#include <atomic>

namespace client {

namespace {
std::atomic<HopSink> sink{nullptr};
}  // namespace

void set_hop_sink(HopSink s) { sink.store(s, std::memory_order_release); }

void mark_hop(const Client& c, Hop hop) {
  if (auto s = sink.load(std::memory_order_acquire)) s(c, hop);
}

}  // namespace client
