// The ten commands the dispatcher answers itself, on the main thread: the start record, the
// picture of one space, the nearby and similar companies, a reaction, a device's revocation,
// and the note link's answers.
#include <string>
#include <utility>
#include <vector>

#include "app/commands/bodies.h"
#include "app/commands/notelink.h"
#include "app/commands/sync_frame.h"
#include "app/lib/platform.h"
#include "app/update/service.h"
#include "app/views/views.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/edit.h"
#include "core/client/meta.h"
#include "core/client/publications/directory.h"
#include "core/client/publications/publications.h"
#include "core/spaces/nearby.h"

namespace commands {
namespace {

// Written into every boot record as its version and os fields.
constexpr std::string_view kVersion = "0.5.3";
constexpr std::string_view kOs = "linux";

// An active AI person with at least one live device.
bool ai_member(const model::Directory& dir) {
  // Scans every device for each person, so cost grows with persons times devices; an inactive
  // person, another role, or only revoked devices never count.
  for (const auto& p : dir.persons) {
    if (!p.active || p.role != model::Role::ia) continue;
    for (const auto& d : dir.devices) {
      if (!d.revoked && d.person == p.id) return true;
    }
  }
  return false;
}

}  // namespace

void fill_boot_environment(views::BootView& b, const Env& env) {
  // An empty saved language means the environment's system language is used; any saved value wins
  // over it.
  b.lang = b.settings.language.empty() ? lib::system_language(env) : b.settings.language;
  views::fill_self_tests(b, env);
}

Outcome body_boot(CallContext& ctx, const Args&) {
  lib::AppState& state = *ctx.state;
  views::BootView b;
  // The settings are copied and their lock released before the current space's is taken.
  b.settings = state.settings.get();
  // True as soon as the spaces registry holds at least one space.
  b.joined = !spaces::is_empty(*state.spaces);
  std::string out;
  // The whole record is filled and written while the current space is held, so the space name and
  // the rest of the record come from the same visit.
  state.current_space.with([&](const std::string& current) {
    b.space = current;
    b.data_dir = state.data_dir.string();
    fill_boot_environment(b, process_env());
    b.auto_update = update::updates_enabled();
    b.version = std::string(kVersion);
    b.os = std::string(kOs);
    b.custom_titlebar = true;
    views::write_boot(out, b);
  });
  return out;
}

Outcome body_snapshot(CallContext& ctx, const Args& args) {
  // The snapshot is built from the client that on_space hands to the lambda for the space named in
  // the arguments.
  return on_space(ctx, args, [](client::Client& c) -> Outcome {
    views::SnapshotView s;
    // Before the directory arrives: no persons or devices, and all-zero settings.
    model::Directory dir = client::directory(c).value_or(model::Directory{});
    s.persons = dir.persons;
    s.devices = dir.devices;
    s.settings = dir.settings;
    // Channel summaries are read only once the client has its space; a failed read becomes the
    // error's code, and no snapshot is written.
    if (client::has_space(c)) {
      auto channels = client::channel_summaries(c);
      if (!channels) return std::unexpected(lib::error_code(channels.error()));
      s.channels = std::move(*channels);
    }
    s.online = client::session_status(c);
    s.state = client::connection_state(c);
    s.route = client::current_route(c);
    s.me = client::self_identity(c);
    s.anchor = client::anchor_host(c);
    s.former = client::former_names(c);
    // Computed from `dir`, which may be the empty default, so it is false until the directory
    // arrives.
    s.ai_member = ai_member(dir);
    s.rename_ai = client::anchor_has_cap(c, "rename_ai");
    s.persons_cap = client::anchor_has_cap(c, "persons");
    s.own_device = client::persons_enabled(c);
    std::string out;
    views::write_snapshot(out, s);
    return out;
  });
}

Outcome body_nearby(CallContext& ctx, const Args&) {
  std::string out;
  // Each nearby space in the registry becomes one list entry through write_nearby_space.
  views::write_list(out, spaces::nearby(*ctx.state->spaces), views::write_nearby_space);
  return out;
}

Outcome body_similar_companies(CallContext& ctx, const Args& args) {
  // A missing or ill-typed name returns the argument error unchanged, before the registry is
  // searched.
  auto name = args.required<std::string>("name");
  if (!name) return std::unexpected(std::move(name).error());
  spaces::Similar found = spaces::similar(*ctx.state->spaces, *name);
  json::Value nearby = json::Value::array();
  for (const auto& n : found.nearby) {
    json::Value e = json::Value::object();
    e.set("host", json::Value(n.host));
    e.set("id", json::Value(n.id));
    e.set("name", json::Value(n.name));
    e.set("private", json::Value(n.is_private));
    nearby.push_back(std::move(e));
  }
  json::Value mine = json::Value::array();
  // The answer has the shape {"mine":[{id,name}...],"nearby":[{host,id,name,private}...]}, each
  // list in the order spaces::similar gave.
  for (const auto& [id, space_name] : found.mine) {
    json::Value e = json::Value::object();
    e.set("id", json::Value(id));
    e.set("name", json::Value(space_name));
    mine.push_back(std::move(e));
  }
  json::Value v = json::Value::object();
  v.set("mine", std::move(mine));
  v.set("nearby", std::move(nearby));
  return v.to_string();
}

Outcome body_react(CallContext& ctx, const Args& args) {
  return on_space(ctx, args, [&](client::Client& c) -> Outcome {
    auto id = args.required<std::string>("id");
    auto emoji = args.required<std::string>("emoji");
    // Both arguments are read first; when both fail, the id's error is the one reported.
    if (!id || !emoji) return std::unexpected(!id ? id.error() : emoji.error());
    return null_or_code(client::react(c, *id, *emoji));
  });
}

Outcome body_revoke_device(CallContext& ctx, const Args& args) {
  return on_space(ctx, args, [&](client::Client& c) -> Outcome {
    auto key = args.required<std::string>("key");
    if (!key) return std::unexpected(std::move(key).error());
    return null_or_code(client::revoke_device(c, *key));
  });
}

// The pending shares come from notelink already as a JSON value and are answered as its text.
Outcome body_share_pending(CallContext&, const Args&) { return notelink::pending_shares().to_string(); }

Outcome body_share_take(CallContext&, const Args& args) {
  auto id = args.required<std::string>("id");
  if (!id) return std::unexpected(std::move(id).error());
  // The answer is the JSON literal null once share_take returns.
  notelink::share_take(*id);
  return std::string("null");
}

Outcome body_link_apps(CallContext&, const Args&) {
  json::Value apps = json::Value::array();
  // Each app name becomes one JSON string, in the order link_apps gives.
  for (const auto& a : notelink::link_apps()) apps.push_back(json::Value(a));
  return apps.to_string();
}

Outcome body_note_available(CallContext&, const Args&) {
  // The answer is the JSON boolean literal as text, not a quoted string.
  return std::string(notelink::note_available() ? "true" : "false");
}

}  // namespace commands
