// The records the front-end reads: compact JSON, members in the order below, appended to a
// caller's buffer. "or null" members are always written (null when absent); the members a
// record may leave out (a message's reply_to, imported, screen, call and snippet) are then not
// written at all. Maps come out with their keys in byte order.
//
// Records of the core (MessageView, ChannelSummary, Membership, NearbySpace) are written from
// the core's own types; the others are the structs declared here, which their commands fill.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/env.h"
#include "app/commands/settings.h"
#include "base/json/value.h"
#include "core/client/client.h"
#include "core/client/messaging/channels.h"
#include "core/client/meta.h"
#include "core/model/directory.h"
#include "core/model/nearby.h"
#include "core/reach/probe.h"
#include "core/store/rows.h"

namespace views {

// id, channel, person, ts, n, thread, text, files, mentions, edited, deleted, reactions,
// replies, last_reply, mine, status, delivered_to, read_by, recipients, [reply_to],
// [imported], ord, [screen], [call], [snippet].
void write_message(std::string& out, const store::MessageView& m);
void write_messages(std::string& out, const std::vector<store::MessageView>& list);

// id, kind, name, topic, members, ai_mode, unread, mentions, last_ts, last_read, dm_with,
// locked, muted, created, created_by, archived.
void write_channel_summary(std::string& out, const client::ChannelSummary& c);

// space, person, device, device_id.
void write_membership(std::string& out, const client::Membership& m);
// The same as a sorted tree (device, device_id, person, space).
json::Value membership_value(const client::Membership& m);
// space, then me: what a join answers.
void write_join_result(std::string& out, std::string_view space_id, const client::Membership& m);

json::Value state_value(client::ConnectionState s);

struct SnapshotView {
  std::optional<client::Membership> me;
  std::vector<model::Person> persons;
  std::vector<model::Device> devices;
  std::vector<client::ChannelSummary> channels;
  std::vector<std::string> online;
  client::ConnectionState state = client::ConnectionState::not_joined;
  std::optional<std::string> anchor;
  std::optional<client::AnchorRoute> route;  // written only while `state` is online
  model::SpaceSettings settings;
  bool ai_member = false;
  bool rename_ai = false;
  std::map<std::string, std::vector<std::string>> former;
  bool persons_cap = false;
  bool own_device = false;
};
// me, persons, devices (added, key, name, os, person, revoked), channels, online, state,
// anchor, route, settings, ai_member, rename_ai, former, persons_cap, own_device.
void write_snapshot(std::string& out, const SnapshotView& s);

struct TrayHint {
  std::string package;
  std::optional<std::string> command;
};

struct BootView {
  std::string version;
  std::string os;
  bool custom_titlebar = true;
  bool joined = false;
  std::string space;
  commands::AppSettings settings;
  std::string lang;
  std::string data_dir;
  bool probe = false;
  bool e2e = false;
  std::optional<std::string> e2e_spaces;
  std::optional<std::string> e2e_v038;
  std::optional<std::string> e2e_screen;
  std::optional<std::string> e2e_call;
  std::optional<std::string> e2e_invite;
  std::optional<std::string> e2e_qr;
  std::optional<TrayHint> tray_hint;
  bool auto_update = false;
};
// The layout probe and the self-test members from VOKRA_DATA, VOKRA_LAYOUT_PROBE, VOKRA_E2E
// and VOKRA_E2E_ARGS, of the process or of `env`.
void fill_self_tests(BootView& b);
void fill_self_tests(BootView& b, const commands::Env& env);
void write_boot(std::string& out, const BootView& b);

struct SpaceListEntry {
  std::string id;
  std::string name;
  std::uint32_t unread = 0;  // channels, not messages
  std::uint32_t mentions = 0;
  client::ConnectionState state = client::ConnectionState::not_joined;
  std::optional<std::string> me;
};
void write_space_list_entry(std::string& out, const SpaceListEntry& e);

struct CompanySummary {
  std::string id;
  std::string name;
  bool current = false;
  client::ConnectionState state = client::ConnectionState::not_joined;
  std::optional<client::AnchorRoute> route;
  std::optional<std::string> anchor;
  std::optional<std::string> me;
  bool admin = false;
  std::uint64_t people = 0;
  std::optional<model::Person> ai;
  std::optional<std::string> ai_avatar;
  bool avatars_ok = false;
  bool rename_ai = false;
};
void write_company_summary(std::string& out, const CompanySummary& c);

void write_nearby_space(std::string& out, const model::NearbySpace& n);

struct PathEntry {
  std::string path;
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
};
void write_path_entry(std::string& out, const PathEntry& p);

struct GalleryFile {
  std::string path;
  std::string name;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
  std::string folder;
};
void write_gallery_file(std::string& out, const GalleryFile& f);

struct GalleryFolder {
  std::string rel;
  std::string name;
  std::uint64_t count = 0;
  std::int64_t latest = 0;
};
struct GalleryRoot {
  std::string root;
  std::string root_name;
  bool exists = false;
  std::uint64_t total = 0;
  std::vector<GalleryFolder> folders;
  bool truncated = false;
  std::uint64_t ms = 0;
};
void write_gallery_root(std::string& out, const GalleryRoot& g);

// A list of records by one of the writers above: "[", the records joined by ",", "]".
template <class T, class W>
void write_list(std::string& out, const std::vector<T>& items, W write_one) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_one(out, items[i]);
  }
  out += ']';
}

// The probe record as a sorted tree: addr, anchor_id, answer, handshake_ms, ip, route.
json::Value anchor_probe_value(const reach::AnchorProbe& p);

}  // namespace views
