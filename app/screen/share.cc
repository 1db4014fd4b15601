/*
 * Keeps the current share in the process-wide ShareSlot and turns it into the view the front-end
 * reads. share_state copies the slot's contents under its lock, and write_share_view writes that
 * copy as one JSON object with its keys in a fixed order. end_stale_shares ends this device's own
 * share messages that began before a cut-off, except the one that is running.
 */
#include "app/screen/share.h"

#include "app/commands/translate.h"
#include "app/screen/share_record.h"
#include "core/client/publications/calls.h"

namespace screen {

ShareSlot& ShareSlot::get() {
  static ShareSlot slot;
  return slot;
}

void write_share_view(std::string& out, const ShareView& v) {
  json::Writer w(out);
  w.begin_object();
  w.key("sharing");
  w.boolean(v.sharing);
  w.key("starting");
  w.boolean(v.starting);
  w.key("space");
  w.string(v.space);
  w.key("channel");
  w.string(v.channel);
  w.key("msg");
  w.string(v.msg);
  w.key("started");
  w.i64(v.started);
  w.key("source");
  w.string(v.source);
  w.key("viewers");
  views::write_viewers(w, v.viewers);
  w.key("stats");
  v.stats.write(w);
  w.key("relays");
  views::write_relays(w, v.relays);
  w.end_object();
}

ShareView share_state(ShareSlot& slot) {
  return slot.with([&](const CurrentShare& cur) {
    ShareView v;
    // With no share, only `starting` is filled in, so a start in progress still shows while every
    // other field keeps its default.
    if (!cur) {
      v.starting = slot.starting.load();
      return v;
    }
    v.sharing = true;
    v.space = cur->space;
    v.channel = cur->channel;
    v.msg = cur->msg;
    v.started = cur->started;
    v.source = cur->source;
    // Without a host, the viewers and relays keep their defaults, and without stats the stats do
    // too.
    if (cur->host) {
      v.viewers = cur->host->viewers();
      v.relays = cur->host->relay_status();
    }
    if (cur->stats) v.stats = cur->stats->get();
    return v;
  });
}

void end_stale_shares(client::Client& c, std::string_view text, std::int64_t started_before, ShareSlot& slot) {
  auto own = client::own_screen_messages(c);
  // When the own messages cannot be listed, nothing is ended.
  if (!own) return;
  for (const auto& [msg, share] : *own) {
    // The cut-off is exclusive: a share started exactly at started_before stays.
    if (share.started >= started_before) continue;
    // The slot is checked anew for each message under its lock, so a share that is recorded while
    // the loop runs is still spared.
    const bool running = slot.with([&](const CurrentShare& cur) {
      return cur && cur->msg == msg;
    });
    if (running) continue;
    (void)client::update_screen_message(c, msg, text);
  }
}

std::string share_bar_title(std::string_view lang) {
  // When the translation is missing, the English text is used.
  return "Vokra — " + commands::translate(lang, "screen_bar_sharing").value_or("Sharing your screen");
}

}  // namespace screen
