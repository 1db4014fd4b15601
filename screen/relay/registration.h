// Keeping a listener reachable through the rendezvous relays.
//
// For every configured relay one task keeps a session open: it connects (gathering the own
// candidates on the way), says hello as a host with the allow list, waits 8 s for the welcome,
// then keeps the allow list (every 3 s, sent only when changed) and the candidates (every 30 s,
// never with force_relay, sent only when srflx or nat changed) up to date. When the relay
// announces a permitted device it opens the relayed route in the Mux and punches towards the
// device's candidates; the device's QUIC connection then reaches the listener's own accept
// path. A failed or ended session is retried after 2 s, doubling to 30 s, never reset. A
// sweeper drops relayed routes idle for 120 s.
//
// Every task runs on a strand of the Mux's executor. Destroying the registration aborts them
// where they wait (a punch already started runs out); nothing is said to the relays.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync/abort_handle.h"
#include "net/identity/identity.h"
#include "net/mux/mux.h"
#include "screen/relay/timings.h"
#include "screen/settings/internet_config.h"

namespace screen::relay {

inline constexpr std::size_t kMaxAllow = 256;

// One relay's registration as the front-end shows it. `public_addr` is written as "public".
struct RelayStatus {
  std::string url;
  std::string region;  // the entry's label
  std::string state;   // "connecting", "online" or "error"
  std::string public_addr;  // first srflx of the last accepted hello
  std::string nat;          // its NAT kind; "" with force_relay
  std::string error;        // the last failure, emptied by each registration
  bool operator==(const RelayStatus&) const = default;
};

// The device keys (64 hex digits) that may reach the listener now. Called from several tasks at
// once, so it must be thread-safe.
using AllowedDevices = std::function<std::vector<std::string>()>;

class RelayRegistration {
 public:
  struct Shared;
  RelayRegistration(std::vector<base::sync::AbortHandle> tasks, std::shared_ptr<Shared> shared);
  RelayRegistration(RelayRegistration&&) noexcept = default;
  RelayRegistration& operator=(RelayRegistration&&) noexcept = default;
  RelayRegistration(const RelayRegistration&) = delete;
  RelayRegistration& operator=(const RelayRegistration&) = delete;
  ~RelayRegistration();

 private:
  friend std::vector<RelayStatus> status(const RelayRegistration& r);
  std::vector<base::sync::AbortHandle> tasks_;
  std::shared_ptr<Shared> shared_;
};

// Starts one task per relay of `settings` (in order) and the sweeper; returns at once, every
// status "connecting". Call it on the Mux's executor.
RelayRegistration register_host(const identity::Identity& id, std::shared_ptr<mux::Mux> mux,
                                const InternetConfig& settings, AllowedDevices allowed,
                                Timings timings = {});

// A copy of the status list, in configuration order.
std::vector<RelayStatus> status(const RelayRegistration& r);

// The SHA-256 of each key that decodes (64 hex digits, blanks around allowed), as lower-case
// hex, sorted, once each, the first 256.
std::vector<std::string> allow_list(const std::vector<std::string>& keys);

// {"url":…,"region":…,"state":…,"public":…,"nat":…,"error":…}
std::string status_json(const RelayStatus& s);

}  // namespace screen::relay
