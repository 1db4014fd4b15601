/*
 * Turns a UiEvent into a JSON object: a "type" tag picked by the variant's index, plus the members
 * of the held alternative written by a visitor. Alternatives without members get only the tag.
 * ConnectionState maps to text by its enum value.
 */
#include "core/client/ui_event.h"

#include <array>

namespace client {

std::string_view state_text(ConnectionState s) {
  // Indexed by the enum's underlying value, so the order has to match ConnectionState's
  // declaration; revoked, value 4, reads "revoked".
  static constexpr std::array<std::string_view, 5> kTexts{"not_joined", "connecting", "online",
                                                          "offline", "revoked"};
  return kTexts[static_cast<std::size_t>(s)];
}

namespace {

// Indexed by UiEvent::index(), so the order follows the variant's alternatives; ui::Message, index
// 3, reads "message".
constexpr std::array<std::string_view, 11> kTypes{
    "connection", "directory", "channels", "message", "call",  "changed",
    "receipts",   "presence",  "typing",   "nearby",  "avatars"};

json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

json::Value call_value(const model::Call& c) {
  // The record's own writer applies its omissions; the sorted tree then orders its members.
  auto v = json::Value::from_str(c.serialize());
  // A text that fails to parse still gives an object, an empty one.
  return v ? std::move(*v) : json::Value::object();
}

struct Fill {
  json::Value& o;
  void operator()(const ui::Connection& e) { o.set("state", state_text(e.state)); }
  void operator()(const ui::Message& e) {
    o.set("channel", e.channel);
    o.set("id", e.id);
    o.set("person", e.person);
    o.set("mention", e.mention);
    o.set("thread", opt_text(e.thread));
    o.set("preview", e.preview);
    o.set("mine", e.mine);
    o.set("own", e.own);
    o.set("recent", e.recent);
    o.set("special", opt_text(e.special));
  }
  void operator()(const ui::Call& e) {
    o.set("channel", e.channel);
    o.set("msg", e.msg);
    o.set("person", e.person);
    o.set("author", e.author);
    o.set("call", call_value(e.call));
    o.set("mine", e.mine);
    o.set("recent", e.recent);
  }
  void operator()(const ui::Changed& e) { o.set("channel", e.channel); }
  void operator()(const ui::Presence& e) {
    json::Value list = json::Value::array();
    for (const auto& id : e.online) list.push_back(id);
    o.set("online", std::move(list));
  }
  void operator()(const ui::Typing& e) {
    o.set("channel", e.channel);
    o.set("person", e.person);
  }
  // Catch-all for the alternatives without members (Directory, Channels, Receipts, Nearby,
  // Avatars), which add nothing beside "type".
  template <class T>
  void operator()(const T&) {}
};

}  // namespace

std::string_view ui_event_type(const UiEvent& ev) { return kTypes[ev.index()]; }

json::Value ui_event_value(const UiEvent& ev) {
  json::Value o = json::Value::object();
  o.set("type", ui_event_type(ev));
  std::visit(Fill{o}, ev);
  return o;
}

std::string ui_event_json(const UiEvent& ev) { return ui_event_value(ev).to_string(); }

}  // namespace client
