/*
 * Dispatches each event of the running call node. Joins and leaves update the shared participant
 * list under state_mu, resize the media helper's video layout and may move the phase on, end a
 * direct call or start a takeover. Audio and video are forwarded to the helper as records headed
 * by a 16-bit big-endian tile number, while state changes, key requests and bitrates become JSON
 * commands. take_over elects the participant with the lowest device key to post a fresh live call
 * message and become the door. ring_timeout ends an outgoing ring that is still unanswered.
 */
#include "app/call/node_events.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/call/end.h"
#include "app/call/helper.h"
#include "app/call/helper_record.h"
#include "app/call/state.h"
#include "app/call/timings.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/media_header.h"
#include "core/client/client.h"
#include "core/client/messaging/reading.h"
#include "core/client/publications/calls.h"
#include "net/identity/identity.h"
#include "screen/settings/internet_config.h"

namespace call {
namespace {

namespace asio = boost::asio;

// Added to a peer id to give its screen-share tile: the camera of peer 3 is tile 3, its screen is
// tile 0x8003.
constexpr std::uint16_t kScreenTile = 0x8000;

void command(std::string_view name, std::string_view key, std::int64_t value) {
  json::Value cmd = json::Value::object();
  cmd.set("cmd", name);
  // With an empty key only the command name is sent, as for the video "key" request.
  if (!key.empty()) cmd.set(std::string(key), value);
  send_command(cmd);
}

std::string u16_be(std::uint16_t v) {
  // High byte first: 0x8003 becomes the bytes 0x80, 0x03.
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

std::string_view bytes_view(const base::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string own_device_key(client::Client& client) {
  auto identity = ::identity::identity_from_pkcs8(client.pkcs8().span());
  // An unreadable identity gives an empty key.
  if (!identity) return "";
  return base::hex_encode(identity->public_key);
}

// The device the current call message names, or "" when it cannot be read.
std::string door_device(client::Client& client, const std::string& msg) {
  auto found = client::message_by_id(client, msg);
  if (!found || !*found || !(*found)->call) return "";
  return (*found)->call->device;
}

asio::awaitable<void> joined(const shell::AppHandle& app, client::Client& client, node::Joined ev) {
  command("peer_add", "peer", ev.id);
  const auto owner = client::person_of_device(client, ev.device);
  views::PeerStats entry;
  entry.peer = ev.id;
  entry.device = ev.device;
  entry.person = owner ? owner->id : "";
  entry.name = ev.name;
  entry.route = ev.path;
  Globals& g = globals();
  bool was_ringing_out = false, door = false;
  std::string msg;
  std::size_t count = 0;
  {
    std::lock_guard lock(g.state_mu);
    auto& peers = g.state.peers;
    // Any earlier entry for this id is removed first, so a peer that joins again appears once with
    // its new details.
    std::erase_if(peers, [&](const views::PeerStats& p) { return p.peer == ev.id; });
    peers.push_back(std::move(entry));
    // Only the first answer moves a ringing-out or joining call to in-call and stamps its start
    // time.
    if (g.state.phase == kPhaseRingingOut || g.state.phase == kPhaseJoining) {
      was_ringing_out = g.state.phase == kPhaseRingingOut;
      g.state.phase = std::string(kPhaseInCall);
      g.state.started = base::now_ms();
    }
    door = g.state.door;
    msg = g.state.msg;
    count = peers.size();
  }
  send_command(video_command(count));
  // Only the caller's door device turns its own call message to live, and only on that first
  // answer.
  if (was_ringing_out && door) {
    auto live = client::update_call_message(client, msg, ui_text(app, "call_live_plain", "Call in progress"), "live");
    if (!live) base::log::get(kLogTarget)->warn("llamada: no se pudo marcar en curso: {}", live.error().display());
  }
  emit(app);
  co_return;
}

asio::awaitable<void> left(const shell::AppHandle& app, client::Client& client, const node::Left& ev) {
  command("peer_remove", "peer", ev.id);
  Globals& g = globals();
  std::optional<views::PeerStats> gone;
  std::string msg;
  {
    std::lock_guard lock(g.state_mu);
    auto& peers = g.state.peers;
    for (const auto& p : peers) {
      // The departing entry is copied before it is erased; the door check below needs its device.
      if (p.peer == ev.id) {
        gone = p;
        break;
      }
    }
    std::erase_if(peers, [&](const views::PeerStats& p) { return p.peer == ev.id; });
    msg = g.state.msg;
  }
  // Read outside the lock: a slow store must not hold up the pump and every snapshot.
  const std::string door_key = door_device(client, msg);
  bool candidate = false, dm = false;
  std::size_t remaining = 0;
  {
    std::lock_guard lock(g.state_mu);
    // A takeover is a candidate only when this device is not the door, the departing peer's device
    // is the one the current message names, and it left rather than dropped.
    candidate = !g.state.door && gone && gone->device == door_key && ev.reason == "left";
    dm = g.state.dm;
    remaining = g.state.peers.size();
  }
  send_command(video_command(remaining));
  // In a direct call with nobody left, a "left" ends the call; any other reason only refreshes the
  // view.
  if (remaining == 0 && dm) {
    if (ev.reason == "left") {
      auto ending = end("left", app);
      co_await std::move(ending);
      co_return;
    }
    emit(app);
    co_return;
  }
  if (remaining > 0 && candidate) take_over(app, client);
  emit(app);
}

void video(const node::Video& ev) {
  // Track 1 is the screen share, shifted into the screen tile range; other tracks use the peer id
  // as is.
  const std::uint16_t tile = ev.track == 1 ? static_cast<std::uint16_t>(ev.id + kScreenTile) : ev.id;
  if (ev.track == 1 && ev.header.key) {
    base::log::get(kLogTarget)->info("llamada: pantalla de #{}: clave {}x{} ({} bytes)", ev.id, ev.header.width,
                                     ev.header.height, ev.data.size());
  }
  const auto header = base::write_media_header(ev.header);
  const std::string head = u16_be(tile);
  // The record carries the tile, the encoded media header and the frame data, in that order.
  send_record(encode_record(kRecordPeerVideo,
                            {head, std::string_view(reinterpret_cast<const char*>(header.data()), header.size()),
                             bytes_view(ev.data)}));
}

void state(const shell::AppHandle& app, const node::State& ev) {
  Globals& g = globals();
  bool found = false, was_sharing = false;
  {
    std::lock_guard lock(g.state_mu);
    for (auto& p : g.state.peers) {
      if (p.peer != ev.id) continue;
      found = true;
      // The earlier screen flag is kept so that a share that stops can be detected.
      was_sharing = p.state.screen;
      p.state = views::PeerState{ev.state.mic, ev.state.cam, ev.state.hand, ev.state.screen};
      break;
    }
  }
  // When a known peer stops sharing, its screen tile is removed from the helper.
  if (found && was_sharing && !ev.state.screen) command("tile_remove", "tile", ev.id + kScreenTile);
  emit(app);
}

}  // namespace

asio::awaitable<void> on_node_event(shell::AppHandle app, std::shared_ptr<client::Client> client,
                                    node::NodeEvent ev) {
  if (auto* j = std::get_if<node::Joined>(&ev)) {
    auto handling = joined(app, *client, std::move(*j));
    co_await std::move(handling);
  } else if (auto* l = std::get_if<node::Left>(&ev)) {
    auto handling = left(app, *client, *l);
    co_await std::move(handling);
  } else if (auto* a = std::get_if<node::Audio>(&ev)) {
    const std::string head = u16_be(a->id);
    send_record(encode_record(kRecordPeerAudio, {head, bytes_view(a->data)}));
  } else if (auto* v = std::get_if<node::Video>(&ev)) {
    video(*v);
  } else if (auto* s = std::get_if<node::State>(&ev)) {
    state(app, *s);
  } else if (auto* k = std::get_if<node::KeyNeeded>(&ev)) {
    // A key request for the screen track goes to the screen line; other tracks ask the helper
    // through a command.
    if (k->track == 1) {
      send_screen_line("{\"cmd\":\"key\"}\n");
    } else {
      command("key", "", 0);
    }
  } else if (auto* b = std::get_if<node::Bitrate>(&ev)) {
    command("bitrate", "kbps", b->kbps);
  } else if (auto* r = std::get_if<node::Rejected>(&ev)) {
    base::log::get(kLogTarget)->info("llamada: alguien rechazado ({})", r->reason);
  }
}

void take_over(const shell::AppHandle& app, client::Client& client) {
  const std::string own = own_device_key(client);
  Globals& g = globals();
  std::string channel, call_id, media, msg;
  std::vector<std::string> devices;
  {
    std::lock_guard lock(g.state_mu);
    channel = g.state.channel;
    call_id = g.state.call_id;
    media = g.state.media;
    msg = g.state.msg;
    for (const auto& p : g.state.peers) devices.push_back(p.device);
  }
  // The device keys are hex strings compared in text order; any participant with a lower key wins
  // the election and this device stops.
  for (const auto& d : devices) {
    if (d < own) return;
  }
  auto current = client::message_by_id(client, msg);
  // The current message must still read as a call, since its token and start time are carried
  // over.
  if (!current || !*current || !(*current)->call) return;
  std::shared_ptr<node::CallNode> running;
  {
    std::lock_guard lock(g.node_mu);
    running = g.node;
  }
  if (!running) return;
  model::Call record;
  record.id = call_id;
  record.state = "live";
  record.media = media;
  record.addrs = running->addrs();
  // The new message gets the running node's addresses and the relays from the current internet
  // settings.
  record.relays = screen::clone_strings(screen::internet_config());
  record.token = (*current)->call->token;
  record.started = (*current)->call->started;
  record.takeover = true;
  auto posted =
      client::post_call_message(client, channel, ui_text(app, "call_live_plain", "Call in progress"), std::move(record));
  if (!posted) {
    base::log::get(kLogTarget)->warn("llamada: no se pudo sustituir a la puerta: {}", posted.error().display());
    return;
  }
  // The state is updated only after a successful post, so a failed post leaves this device
  // non-door on the old message.
  std::lock_guard lock(g.state_mu);
  g.state.msg = *posted;
  g.state.door = true;
  base::log::get(kLogTarget)->info("llamada: soy la puerta nueva");
}

asio::awaitable<void> ring_timeout(shell::AppHandle app, std::shared_ptr<client::Client> client, std::string msg,
                                   std::uint32_t generation) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timings().ring_out);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  bool applies = false;
  {
    std::lock_guard lock(globals().state_mu);
    // The timeout applies only if the same outgoing ring is still running; an answer or a newer
    // call makes it return silently.
    applies = globals().state.phase == kPhaseRingingOut && globals().state.msg == msg;
  }
  if (!applies || globals().generation.load() != generation) co_return;
  (void)client::update_call_message(*client, msg, ui_text(app, "call_missed_plain", "Missed call"), "missed");
  auto ending = end("missed", app);
  co_await std::move(ending);
}

}  // namespace call
