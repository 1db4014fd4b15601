/*
 * Builds, from the open spaces' clients, the lists the UI shows: rail entries with unread and
 * mention counts, company summaries with people, AI person and avatar, the invitation list as
 * JSON, and the parsed aiMode argument. Each list entry is filled from client queries; a failed
 * query leaves that field at its default.
 */
#include "app/commands/lists.h"

#include "core/client/client.h"
#include "core/client/messaging/channels.h"
#include "core/client/meta.h"
#include "core/client/publications/publications.h"
#include "core/model/enums.h"
#include "core/spaces/nearby.h"

namespace commands {
namespace {

// A failed info query gives an empty name instead of an error.
std::string space_name(client::Client& c) {
  auto info = client::space_info(c);
  return info ? info->name : std::string();
}

}  // namespace

std::vector<views::SpaceListEntry> space_list(const OpenSpaces& open) {
  std::vector<views::SpaceListEntry> out;
  for (const auto& [id, client] : open) {
    views::SpaceListEntry e;
    e.id = id;
    e.name = space_name(*client);
    if (auto summaries = client::channel_summaries(*client)) {
      for (const auto& s : *summaries) {
        // `unread` counts channels, not messages: each unmuted channel with unread messages adds
        // one, while mentions are summed from muted channels too.
        if (s.unread > 0 && !s.muted) ++e.unread;
        e.mentions += s.mentions;
      }
    }
    e.state = client::connection_state(*client);
    if (auto me = client::self_identity(*client)) e.me = me->person.name;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<views::CompanySummary> company_list(const OpenSpaces& open, std::string_view active) {
  std::vector<views::CompanySummary> out;
  for (const auto& [id, client] : open) {
    client::Client& c = *client;
    // A failed directory query acts as an empty directory: people stays 0 and no AI person is
    // found.
    const model::Directory dir = client::directory(c).value_or(model::Directory{});
    views::CompanySummary s;
    s.id = id;
    s.name = space_name(c);
    s.current = id == active;
    s.state = client::connection_state(c);
    // The route is asked for only while online; otherwise it keeps its default.
    if (s.state == client::ConnectionState::online) s.route = client::current_route(c);
    s.anchor = client::anchor_host(c);
    if (auto me = client::self_identity(c)) {
      s.me = me->person.name;
      s.admin = me->person.role == model::Role::admin;
    }
    // Counts active persons with at least one non-revoked device; the break makes a person with
    // two such devices count once.
    for (const auto& p : dir.persons) {
      if (!p.active) continue;
      for (const auto& d : dir.devices) {
        if (d.person == p.id && !d.revoked) {
          ++s.people;
          break;
        }
      }
    }
    // The first active person whose role is ia becomes the company's AI.
    for (const auto& p : dir.persons) {
      if (p.role == model::Role::ia && p.active) {
        s.ai = p;
        break;
      }
    }
    auto avatars = client::avatars(c);
    // Records whether the avatar query succeeded, whether or not an AI person was found.
    s.avatars_ok = avatars.has_value();
    if (s.ai && avatars) {
      for (const auto& a : avatars->items) {
        if (a.person == s.ai->id) {
          s.ai_avatar = a.data_url();
          break;
        }
      }
    }
    s.rename_ai = client::anchor_has_cap(c, "rename_ai");
    out.push_back(std::move(s));
  }
  return out;
}

json::Value link_info_json(const std::vector<invite_link::InviteLink>& invites, const spaces::SpaceRegistry& reg) {
  json::Value list = json::Value::array();
  for (const auto& inv : invites) {
    json::Value e = json::Value::object();
    e.set("already", json::Value(spaces::anchor_joined(reg, inv.k)));
    e.set("expires", json::Value(inv.e));
    e.set("link", json::Value(invite_link::web_link(invite_link::encode_payload(inv))));
    e.set("name", json::Value(inv.n));
    // An invitation without a person gives JSON null.
    e.set("person", inv.p ? json::Value(*inv.p) : json::Value());
    list.push_back(std::move(e));
  }
  return list;
}

std::expected<std::optional<model::AiMode>, std::string> read_ai_mode(const json::Value* v) {
  // An absent member and JSON null both mean no mode, not an error.
  if (v == nullptr || v->is_null()) return std::optional<model::AiMode>();
  auto mode = model::ai_mode_from_value(*v);
  if (!mode) return std::unexpected(mode.error().display());
  return std::optional<model::AiMode>(*mode);
}

}  // namespace commands
