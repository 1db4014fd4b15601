/*
 * Serializes the front-end's records as compact JSON appended to a caller's string. Each public
 * writer wraps the buffer in a json::Writer and emits members in a fixed order through small put
 * helpers. put uses json::Kind for the value's type, put_str writes already-rendered text,
 * put_route writes a route or null, and put_if drops an absent member. membership_value and
 * anchor_probe_value build json::Value trees instead of text. fill_self_tests reads the
 * environment into a BootView's self-test members, which write_boot then emits.
 */
#include "app/views/views.h"

#include <cstdlib>

#include "base/json/kind.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "core/model/call.h"
#include "core/model/content.h"
#include "core/model/enums.h"
#include "core/model/space_info.h"

namespace views {
namespace {

using json::Writer;

// Writes the key, then the value through json::Kind<T>, so an empty optional goes out as null (a
// bare message's n becomes "n":null).
template <class T>
void put(Writer& w, std::string_view key, const T& v) {
  w.key(key);
  json::Kind<T>::write(w, v);
}

void put_str(Writer& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.string(v);
}

// A route is written as its text; an empty route is written as null.
void put_route(Writer& w, std::string_view key, const std::optional<client::AnchorRoute>& r) {
  w.key(key);
  if (r) {
    w.string(client::route_text(*r));
  } else {
    w.null();
  }
}

// Leaves out both key and value when empty, so an omitted member differs from one holding null;
// used for the message's five optional members.
template <class T>
void put_if(Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) put(w, key, *v);
}

void put_message(Writer& w, const store::MessageView& m) {
  w.begin_object();
  put(w, "id", m.id);
  put(w, "channel", m.channel);
  put(w, "person", m.person);
  put(w, "ts", m.ts);
  put(w, "n", m.n);
  put(w, "thread", m.thread);
  put(w, "text", m.text);
  put(w, "files", m.files);
  put(w, "mentions", m.mentions);
  put(w, "edited", m.edited);
  put(w, "deleted", m.deleted);
  put(w, "reactions", m.reactions);
  put(w, "replies", m.replies);
  put(w, "last_reply", m.last_reply);
  put(w, "mine", m.mine);
  put(w, "status", m.status);
  put(w, "delivered_to", m.delivered_to);
  put(w, "read_by", m.read_by);
  put(w, "recipients", m.recipients);
  put_if(w, "reply_to", m.reply_to);
  put_if(w, "imported", m.imported);
  put(w, "ord", m.ord);
  put_if(w, "screen", m.screen);
  put_if(w, "call", m.call);
  put_if(w, "snippet", m.snippet);
  w.end_object();
}

void put_channel(Writer& w, const client::ChannelSummary& c) {
  w.begin_object();
  put(w, "id", c.id);
  // Enum members go out as their model::name text, e.g. ChannelType::dm as "kind":"dm".
  put_str(w, "kind", model::name(c.kind));
  put(w, "name", c.name);
  put(w, "topic", c.topic);
  put(w, "members", c.members);
  put_str(w, "ai_mode", model::name(c.ai_mode));
  put(w, "unread", c.unread);
  put(w, "mentions", c.mentions);
  put(w, "last_ts", c.last_ts);
  put(w, "last_read", c.last_read);
  put(w, "dm_with", c.dm_with);
  put(w, "locked", c.locked);
  put(w, "muted", c.muted);
  put(w, "created", c.created);
  put(w, "created_by", c.created_by);
  put(w, "archived", c.archived);
  w.end_object();
}

void put_membership(Writer& w, const client::Membership& m) {
  w.begin_object();
  put(w, "space", m.space);
  put(w, "person", m.person);
  put(w, "device", m.device);
  put(w, "device_id", m.device_id);
  w.end_object();
}

// Members are written in byte order of their keys: added, key, name, os, person, revoked.
void put_device(Writer& w, const model::Device& d) {
  w.begin_object();
  put(w, "added", d.added);
  put(w, "key", d.key);
  put(w, "name", d.name);
  put(w, "os", d.os);
  put(w, "person", d.person);
  put(w, "revoked", d.revoked);
  w.end_object();
}

// The value of `name` when VOKRA_E2E asks for that self-test: VOKRA_E2E_ARGS, or "" when that
// is unset or not text.
std::optional<std::string> self_test(const std::optional<std::string>& e2e, std::string_view name,
                                     const commands::Env& env) {
  // When no self-test is requested, or a different one is, the member stays absent and write_boot
  // writes null.
  if (!e2e || name != *e2e) return std::nullopt;
  auto args = env.get("VOKRA_E2E_ARGS");
  // An unset or non-UTF-8 argument text still requests the test, only with "" as its arguments.
  if (!args || !json::is_valid_utf8(*args)) return std::string();
  return args;
}

}  // namespace

void write_message(std::string& out, const store::MessageView& m) {
  Writer w(out);
  put_message(w, m);
}

void write_messages(std::string& out, const std::vector<store::MessageView>& list) {
  // Each message gets its own Writer on the same buffer, placed between the list's "[", "," and
  // "]".
  write_list(out, list, write_message);
}

void write_channel_summary(std::string& out, const client::ChannelSummary& c) {
  Writer w(out);
  put_channel(w, c);
}

void write_membership(std::string& out, const client::Membership& m) {
  Writer w(out);
  put_membership(w, m);
}

// Builds a tree rather than text; the golden test shows it written in byte order (device,
// device_id, person, space), with person and space nested through their own to_value.
json::Value membership_value(const client::Membership& m) {
  json::Value v = json::Value::object();
  v.set("device", m.device);
  v.set("device_id", m.device_id);
  v.set("person", m.person.to_value());
  v.set("space", m.space.to_value());
  return v;
}

void write_join_result(std::string& out, std::string_view space_id, const client::Membership& m) {
  Writer w(out);
  w.begin_object();
  put_str(w, "space", space_id);
  w.key("me");
  put_membership(w, m);
  w.end_object();
}

// The connection state as a JSON string, using the same text that write_snapshot and the list
// writers use.
json::Value state_value(client::ConnectionState s) { return json::Value(client::state_text(s)); }

void write_snapshot(std::string& out, const SnapshotView& s) {
  Writer w(out);
  w.begin_object();
  w.key("me");
  // A space not yet joined has no membership, so me is written as null rather than omitted.
  if (s.me) {
    put_membership(w, *s.me);
  } else {
    w.null();
  }
  put(w, "persons", s.persons);
  w.key("devices");
  w.begin_array();
  for (const auto& d : s.devices) put_device(w, d);
  w.end_array();
  w.key("channels");
  w.begin_array();
  for (const auto& c : s.channels) put_channel(w, c);
  w.end_array();
  put(w, "online", s.online);
  put_str(w, "state", client::state_text(s.state));
  put(w, "anchor", s.anchor);
  // A stored route is shown only while online: an offline snapshot holding AnchorRoute::lan still
  // writes "route":null.
  put_route(w, "route", s.state == client::ConnectionState::online ? s.route : std::nullopt);
  put(w, "settings", s.settings);
  put(w, "ai_member", s.ai_member);
  put(w, "rename_ai", s.rename_ai);
  put(w, "former", s.former);
  put(w, "persons_cap", s.persons_cap);
  put(w, "own_device", s.own_device);
  w.end_object();
}

// Reads the process environment; the two-argument form takes any Env.
void fill_self_tests(BootView& b) { fill_self_tests(b, commands::process_env()); }

void fill_self_tests(BootView& b, const commands::Env& env) {
  // Every self-test member requires VOKRA_DATA to be set, whatever its value. Without it, probe
  // and e2e are false and each e2e_* member stays empty, even when VOKRA_E2E is set.
  const bool own_data = env.get("VOKRA_DATA").has_value();
  // env.get returns an optional, so an absent VOKRA_LAYOUT_PROBE compares unequal to "1"; any
  // value other than exactly "1" leaves probe off.
  b.probe = own_data && env.get("VOKRA_LAYOUT_PROBE") == "1";
  const auto e2e = own_data ? env.get("VOKRA_E2E") : std::nullopt;
  // Only "adjuntos" sets this flag, and it matches none of the names below, so every e2e_* member
  // is then nullopt. Each call assigns every member, so a reused BootView keeps nothing from
  // before.
  b.e2e = e2e == "adjuntos";
  b.e2e_spaces = self_test(e2e, "espacios", env);
  b.e2e_v038 = self_test(e2e, "v038", env);
  b.e2e_screen = self_test(e2e, "pantalla", env);
  b.e2e_call = self_test(e2e, "llamada", env);
  b.e2e_invite = self_test(e2e, "invitar", env);
  b.e2e_qr = self_test(e2e, "qrtodas", env);
}

void write_boot(std::string& out, const BootView& b) {
  Writer w(out);
  w.begin_object();
  put(w, "version", b.version);
  put(w, "os", b.os);
  put(w, "custom_titlebar", b.custom_titlebar);
  put(w, "joined", b.joined);
  put(w, "space", b.space);
  put(w, "settings", b.settings);
  put(w, "lang", b.lang);
  put(w, "data_dir", b.data_dir);
  put(w, "probe", b.probe);
  put(w, "e2e", b.e2e);
  put(w, "e2e_spaces", b.e2e_spaces);
  put(w, "e2e_v038", b.e2e_v038);
  put(w, "e2e_screen", b.e2e_screen);
  put(w, "e2e_call", b.e2e_call);
  put(w, "e2e_invite", b.e2e_invite);
  put(w, "e2e_qr", b.e2e_qr);
  // tray_hint is written as an object of package and command, or as null; command is an optional
  // written through put.
  w.key("tray_hint");
  if (b.tray_hint) {
    w.begin_object();
    put(w, "package", b.tray_hint->package);
    put(w, "command", b.tray_hint->command);
    w.end_object();
  } else {
    w.null();
  }
  put(w, "auto_update", b.auto_update);
  w.end_object();
}

void write_space_list_entry(std::string& out, const SpaceListEntry& e) {
  Writer w(out);
  w.begin_object();
  put(w, "id", e.id);
  put(w, "name", e.name);
  put(w, "unread", e.unread);
  put(w, "mentions", e.mentions);
  put_str(w, "state", client::state_text(e.state));
  put(w, "me", e.me);
  w.end_object();
}

void write_company_summary(std::string& out, const CompanySummary& c) {
  Writer w(out);
  w.begin_object();
  put(w, "id", c.id);
  put(w, "name", c.name);
  put(w, "current", c.current);
  put_str(w, "state", client::state_text(c.state));
  put_route(w, "route", c.route);
  put(w, "anchor", c.anchor);
  put(w, "me", c.me);
  put(w, "admin", c.admin);
  put(w, "people", c.people);
  put(w, "ai", c.ai);
  put(w, "ai_avatar", c.ai_avatar);
  put(w, "avatars_ok", c.avatars_ok);
  put(w, "rename_ai", c.rename_ai);
  w.end_object();
}

// The nearby space serializes itself; the golden test shows IPv6 addresses in brackets with the
// port.
void write_nearby_space(std::string& out, const model::NearbySpace& n) { n.serialize(out); }

void write_path_entry(std::string& out, const PathEntry& p) {
  Writer w(out);
  w.begin_object();
  put(w, "path", p.path);
  put(w, "name", p.name);
  put(w, "is_dir", p.is_dir);
  put(w, "size", p.size);
  w.end_object();
}

void write_gallery_file(std::string& out, const GalleryFile& f) {
  Writer w(out);
  w.begin_object();
  put(w, "path", f.path);
  put(w, "name", f.name);
  put(w, "mtime", f.mtime);
  put(w, "size", f.size);
  put(w, "folder", f.folder);
  w.end_object();
}

void write_gallery_root(std::string& out, const GalleryRoot& g) {
  Writer w(out);
  w.begin_object();
  put(w, "root", g.root);
  put(w, "root_name", g.root_name);
  put(w, "exists", g.exists);
  put(w, "total", g.total);
  w.key("folders");
  w.begin_array();
  // Folders are written inline in the vector's order, not sorted.
  for (const auto& f : g.folders) {
    w.begin_object();
    put(w, "rel", f.rel);
    put(w, "name", f.name);
    put(w, "count", f.count);
    put(w, "latest", f.latest);
    w.end_object();
  }
  w.end_array();
  put(w, "truncated", g.truncated);
  put(w, "ms", g.ms);
  w.end_object();
}

json::Value anchor_probe_value(const reach::AnchorProbe& p) {
  json::Value v = json::Value::object();
  v.set("addr", p.addr);
  v.set("anchor_id", p.anchor_id);
  v.set("answer", p.answer);
  v.set("handshake_ms", p.handshake_ms);
  v.set("ip", p.ip);
  // The route is stored as its text, e.g. AnchorRoute::public_ as "public".
  v.set("route", std::string(client::route_text(p.route)));
  return v;
}

}  // namespace views
