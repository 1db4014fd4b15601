/*
 * Folds channel events into a channel's state, closes call and screen-share records, and builds
 * the key label string. apply_channel_event takes the prior state as an optional and works on a
 * copy, so `current` is never changed; kinds it does not handle pass the prior state through. The
 * two rebuild_record functions copy a record field by field, and every field they skip keeps its
 * default value.
 */
#include "core/channel/channel_event.h"

#include <algorithm>

namespace channel {

base::Result<std::optional<model::ChannelState>> apply_channel_event(
    const std::optional<model::ChannelState>& current, const model::Event& ev) {
  using model::EventKind;
  switch (ev.kind) {
    case EventKind::channel_create: {
      // A second create for an existing channel fails rather than overwriting its state.
      if (current) return base::fail(base::Error(std::string(kErrExists)));
      auto body = model::ChannelCreate::from_value(ev.body);
      if (!body) return base::fail(std::move(body).error());
      model::ChannelState s;
      s.id = ev.channel;
      s.kind = body->kind;
      s.name = std::move(body->name);
      s.topic = std::move(body->topic);
      s.members = std::move(body->members);
      s.ai_mode = body->ai_mode;
      // Creator and creation time come from the event envelope, not from the body.
      s.created_by = ev.person;
      s.created = ev.ts;
      return std::optional<model::ChannelState>(std::move(s));
    }
    case EventKind::channel_update: {
      if (!current) return base::fail(base::Error(std::string(kErrUnknown)));
      auto body = model::ChannelUpdate::from_value(ev.body);
      if (!body) return base::fail(std::move(body).error());
      // Only fields present in the body change; an absent optional keeps the old value.
      model::ChannelState s = *current;
      if (body->name) s.name = *body->name;
      if (body->topic) s.topic = *body->topic;
      if (body->ai_mode) s.ai_mode = *body->ai_mode;
      if (body->archived) s.archived = *body->archived;
      // Only a true `deleted` is applied, so a later update carrying false cannot undelete.
      if (body->deleted && *body->deleted) s.deleted = true;
      return std::optional<model::ChannelState>(std::move(s));
    }
    case EventKind::channel_members: {
      if (!current) return base::fail(base::Error(std::string(kErrUnknown)));
      auto body = model::ChannelMembers::from_value(ev.body);
      if (!body) return base::fail(std::move(body).error());
      model::ChannelState s = *current;
      // Adds run before removals. An id that is both added and removed ends up absent. A repeated
      // add is checked against the growing list, so it lands once.
      for (auto& id : body->add) {
        if (std::find(s.members.begin(), s.members.end(), id) == s.members.end()) {
          s.members.push_back(id);
        }
      }
      // Removal drops every occurrence, including repeats that were already in the list.
      std::erase_if(s.members, [&](const std::string& m) {
        return std::find(body->remove.begin(), body->remove.end(), m) != body->remove.end();
      });
      return std::optional<model::ChannelState>(std::move(s));
    }
    default:
      return current;
  }
}

std::string key_label(std::string_view channel, std::uint32_t epoch) {
  std::string out = "vokra key|";
  out += channel;
  out += '|';
  out += std::to_string(epoch);
  return out;
}

}  // namespace channel

namespace call {
model::Call rebuild_record(const model::Call& record, std::string state, std::int64_t at) {
  model::Call c;
  c.id = record.id;
  c.state = std::move(state);
  c.media = record.media;
  c.device = record.device;
  c.ring = record.ring;
  c.started = record.started;
  c.ended = at;
  c.takeover = record.takeover;
  c.ai = record.ai;
  return c;
}
}  // namespace call

namespace screen {
model::ScreenShare rebuild_record(const model::ScreenShare& record, std::int64_t at) {
  model::ScreenShare s;
  s.id = record.id;
  s.state = "ended";
  s.device = record.device;
  s.source = record.source;
  s.started = record.started;
  s.ended = at;
  s.ai = record.ai;
  s.control = record.control;
  return s;
}
}  // namespace screen
