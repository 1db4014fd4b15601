// parse_link: what a pasted text holds before the join dialog acts on it. Every outcome of the
// reading is an answer; nothing is changed.
#include "app/commands/bodies.h"
#include "app/commands/lists.h"
#include "app/lib/app_state.h"
#include "core/invite_link/invite_link.h"

namespace commands {

Outcome body_parse_link(CallContext& ctx, const Args& args) {
  auto text = args.required<std::string>("text");
  if (!text) return std::unexpected(std::move(text).error());
  auto links = invite_link::parse_link(*text);
  json::Value v = json::Value::object();
  if (!links) {
    if (links.error() == invite_link::LinkFailure::NotLink) return std::string("null");
    v.set(links.error() == invite_link::LinkFailure::TooNew ? "too_new" : "bad", json::Value(true));
    v.set("code", json::Value(""));
    v.set("companies", json::Value::array());
    v.set("expires", json::Value(0));
    v.set("name", json::Value(""));
    v.set("person", json::Value());
    return v.to_string();
  }
  if (links->empty()) return std::string("null");
  const invite_link::InviteLink& first = links->front();
  v.set("code", json::Value(links->size() == 1 ? first.c : std::string()));
  v.set("companies", link_info_json(*links, *ctx.state->spaces));
  v.set("expires", json::Value(first.e));
  v.set("name", json::Value(first.n));
  v.set("person", first.p ? json::Value(*first.p) : json::Value());
  return v.to_string();
}

}  // namespace commands
