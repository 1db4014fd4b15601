// The one call this application takes part in: its state record (the form the front-end gets
// in "call" events), the process-wide slots beside it, and the small operations every part of
// call control uses.
//
// Each slot has its own ranked lock (base/sync/lock_rank.h). The call-state lock is held only to
// copy or assign fields; while it is held no other lock is taken and the node is not called.
// Two are held at once only as the node slot, then the call state: any other nesting aborts in
// a debug build.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_handle.h"
#include "app/views/call_records.h"
#include "base/json/value.h"
#include "base/sync/lock_rank.h"

namespace call::node {
class CallNode;
}

namespace call {

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhasePreview = "preview";
inline constexpr std::string_view kPhaseRingingOut = "ringing_out";
inline constexpr std::string_view kPhaseRingingIn = "ringing_in";
inline constexpr std::string_view kPhaseJoining = "joining";
inline constexpr std::string_view kPhaseInCall = "in_call";

inline constexpr std::string_view kEventCall = "call";

// The call as the front-end sees it; the state has exactly the fields of its view.
struct CallView {
  std::string phase = std::string(kPhaseIdle);
  std::string space;
  std::string channel;
  std::string msg;  // the current door's call message
  std::string call_id;
  std::string media;
  bool door = false;  // this device posted the current call message
  bool dm = false;
  std::int64_t started = 0;  // Unix ms
  std::string caller;
  std::string caller_name;
  views::MediaState me;
  std::vector<views::PeerStats> peers;
  std::string ws;  // the media helper's tile socket
  json::Value devices;
  std::vector<json::Value> errors;  // oldest first
  std::string encoder;
  std::vector<views::RelayStatus> relays;  // empty in the state, filled in each view
  std::string last_end;
  json::Value stats;
};
using CallState = CallView;

// The in-call screen-share helper; it exists once call control starts one.
struct ShareHelper;

// The process-wide call record and slots, made on first use and kept until the process ends.
struct Globals {
  base::sync::RankedMutex state_mu{base::sync::Rank::call_state};
  CallState state;
  base::sync::RankedMutex node_mu{base::sync::Rank::call_node};
  std::shared_ptr<node::CallNode> node;
  // Held, at most, while its helper's input is written.
  base::sync::RankedMutex share_helper_mu{base::sync::Rank::share_slot};
  std::shared_ptr<ShareHelper> share_helper;
  // Call messages that must not ring again.
  base::sync::RankedMutex no_ring_mu{base::sync::Rank::leaf};
  std::set<std::string> no_ring;
  // Changed when a call starts, is joined or ends; a timer of one call does nothing once it
  // moved on.
  std::atomic<std::uint32_t> generation{0};
};
Globals& globals();

// Every field copied; the caller holds the call-state lock.
CallView current(const std::unique_lock<base::sync::RankedMutex>& held);

// The state copied, then, when a node runs, its relay registrations and each listed peer's
// live figures. Never fails.
CallView snapshot();

// The whole state back to its initial record with `last_end` = `reason`. The slots and the
// generation stay; callers stop what runs and emit afterwards.
void reset_idle(std::string_view reason);

// A call (not idle) in exactly that space.
bool in_space(std::string_view space);
// Anything but idle; a preview counts.
bool is_busy();

// phase, space, ..., stats: every key always written.
void write_call_view(std::string& out, const CallView& v);
std::string call_view_json(const CallView& v);

// "call" with the snapshot to every page; a failure to emit is ignored.
void emit(const shell::AppHandle& app);

// Leaving without a running call: back to idle with "left", then told.
void leave(const shell::AppHandle& app);

}  // namespace call
