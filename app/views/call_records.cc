/*
 * Writes the app's call and screen records as compact JSON through a json::Writer. Each record
 * writer opens an object, writes its members in a fixed order and closes it. The list writers wrap
 * records in an array. The string overloads build a Writer over the caller's buffer and delegate.
 * route_kind_text casts RouteKind onto screen::host's RouteKind and takes that enum's text.
 */
#include "app/views/call_records.h"

#include "screen/host/addrs.h"

namespace views {
namespace {

void rec_str(json::Writer& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.string(v);
}

void rec_bool(json::Writer& w, std::string_view key, bool v) {
  w.key(key);
  w.boolean(v);
}

void rec_f64(json::Writer& w, std::string_view key, double v) {
  w.key(key);
  w.f64(v);
}

}  // namespace

std::string_view route_kind_text(RouteKind k) {
  // The cast keeps the numeric value: lan (0) becomes screen::host's enumerator 0. The two enums
  // must therefore number their members alike.
  return screen::host::route_kind_text(static_cast<screen::host::RouteKind>(k));
}

json::Value route_kind_value(RouteKind k) { return json::Value(route_kind_text(k)); }

void write_peer_state(json::Writer& w, const PeerState& s) {
  w.begin_object();
  rec_bool(w, "mic", s.mic);
  rec_bool(w, "cam", s.cam);
  // While the hand is down the "hand" key is left out entirely.
  if (s.hand) {
    w.key("hand");
    w.i64(*s.hand);
  }
  rec_bool(w, "screen", s.screen);
  w.end_object();
}

void write_peer_stats(json::Writer& w, const PeerStats& p) {
  w.begin_object();
  w.key("peer");
  w.u64(p.peer);
  rec_str(w, "device", p.device);
  rec_str(w, "person", p.person);
  rec_str(w, "name", p.name);
  rec_str(w, "route", p.route);
  rec_f64(w, "rtt_ms", p.rtt_ms);
  rec_f64(w, "loss", p.loss);
  w.key("state");
  write_peer_state(w, p.state);
  w.end_object();
}

void write_media_state(json::Writer& w, const MediaState& m) {
  w.begin_object();
  rec_bool(w, "mic", m.mic);
  rec_bool(w, "cam", m.cam);
  // Unlike a peer's state, the key is always written, with null while the hand is down.
  w.key("hand");
  if (m.hand) {
    w.i64(*m.hand);
  } else {
    w.null();
  }
  rec_bool(w, "screen", m.screen);
  w.end_object();
}

void write_relay_status(json::Writer& w, const RelayStatus& r) {
  w.begin_object();
  rec_str(w, "url", r.url);
  rec_str(w, "region", r.region);
  rec_str(w, "state", r.state);
  // The field public_addr is written under the key "public".
  rec_str(w, "public", r.public_addr);
  rec_str(w, "nat", r.nat);
  rec_str(w, "error", r.error);
  w.end_object();
}

void write_viewer_stats(json::Writer& w, const ViewerStats& v) {
  w.begin_object();
  w.key("id");
  w.u64(v.id);
  rec_str(w, "device", v.device);
  rec_str(w, "name", v.name);
  w.key("kbps");
  // The 32-bit kbps is written through the unsigned 64-bit writer.
  w.u64(v.kbps);
  rec_f64(w, "rtt_ms", v.rtt_ms);
  w.key("lat_ms");
  // An unknown latency is written as null, so the key is always present.
  if (v.lat_ms) {
    w.f64(*v.lat_ms);
  } else {
    w.null();
  }
  rec_f64(w, "fps", v.fps);
  w.key("dropped");
  w.u64(v.dropped);
  rec_str(w, "remote", v.remote);
  w.end_object();
}

void write_relays(json::Writer& w, const std::vector<RelayStatus>& list) {
  w.begin_array();
  // An empty list is written as [].
  for (const auto& r : list) write_relay_status(w, r);
  w.end_array();
}

void write_viewers(json::Writer& w, const std::vector<ViewerStats>& list) {
  w.begin_array();
  for (const auto& v : list) write_viewer_stats(w, v);
  w.end_array();
}

void write_peer_stats(std::string& out, const PeerStats& p) {
  // The Writer appends to out, so one buffer can collect several records.
  json::Writer w(out);
  write_peer_stats(w, p);
}

void write_media_state(std::string& out, const MediaState& m) {
  json::Writer w(out);
  write_media_state(w, m);
}

void write_relay_status(std::string& out, const RelayStatus& r) {
  json::Writer w(out);
  write_relay_status(w, r);
}

void write_viewer_stats(std::string& out, const ViewerStats& v) {
  json::Writer w(out);
  write_viewer_stats(w, v);
}

}  // namespace views
