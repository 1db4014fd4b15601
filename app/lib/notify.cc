/*
 * Decides whether a new message or an incoming call should reach the user, composes the notice and
 * shows it. Both coroutines read the settings once and check the focused channel before doing
 * anything else. Store look-ups (find_place, root_is_mine) and the display itself then run through
 * base::sync::run_blocking. show copies the current sink under a mutex and calls it outside the
 * lock. The default sink sends the notice to the desktop's notification server through libnotify.
 * set_notification_sink replaces that sink, and passing null restores the desktop one.
 */
#include "app/lib/notify.h"

#include <glib.h>
#include <libnotify/notify.h>

#include <mutex>
#include <utility>

#include "app/lib/app_state.h"
#include "app/lib/platform.h"
#include "app/commands/translate.h"
#include "base/log.h"
#include "base/sync/blocking.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/reading.h"
#include "core/directory/lookup.h"

namespace lib {
namespace {

// Separates the title's parts, e.g. "Acme · Eva · #general".
constexpr std::string_view kSeparator = " · ";

auto notify_log() { return base::log::get("vokra_app_lib::notify"); }

// Asks the server for its capability list on every call and frees the whole list, with each
// string, before returning. An empty list gives false.
bool server_has(std::string_view cap) {
  bool found = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (cap == static_cast<const char*>(c->data)) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

// The desktop's notification server over D-Bus. A server that reads markup in bodies gets the
// text escaped: a member's message must not format, link or embed anything in our notice.
base::Result<void> show_on_desktop(const Notification& n) {
  // The notification library is initialised only once, even when shows arrive from several
  // blocking-pool threads at the same time.
  static std::once_flag once;
  std::call_once(once, [] { notify_init("Vokra"); });
  std::string body = n.body;
  // The capability is asked of whichever server answers now rather than cached, so a server
  // replaced between two notices is handled correctly.
  if (server_has("body-markup")) {
    // e.g. "<b>x</b> & y" becomes "&lt;b&gt;x&lt;/b&gt; &amp; y".
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }
  NotifyNotification* shown = notify_notification_new(n.title.c_str(), body.c_str(), nullptr);
  notify_notification_set_hint(shown, "desktop-entry", g_variant_new_string(kDesktopEntry));
  // Exactly one of the two sound hints is set: the named message sound, or an explicit request for
  // silence.
  if (n.sound) {
    notify_notification_set_hint(shown, "sound-name", g_variant_new_string(kMessageSound));
  } else {
    notify_notification_set_hint(shown, "suppress-sound", g_variant_new_boolean(TRUE));
  }
  GError* error = nullptr;
  const bool ok = notify_notification_show(shown, &error);
  // The notification object is released right after the show call, whether or not the call
  // succeeded.
  g_object_unref(shown);
  if (ok) return {};
  // A failed show may come back without an error object, in which case the message is "?".
  std::string message = error != nullptr ? error->message : "?";
  g_clear_error(&error);
  return base::fail(base::Error(std::move(message)));
}

// A function-local static, so the mutex exists before any caller uses it. It guards sink() and
// nothing else.
std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}
NotificationSink& sink() {
  // Starts as the desktop sink and changes only through set_notification_sink.
  static NotificationSink s = show_on_desktop;
  return s;
}

void show(const Notification& n) {
  // The sink is copied under the lock and called after the lock is released. A slow D-Bus round
  // trip therefore never blocks set_notification_sink, and a sink swapped in mid-call does not
  // affect the notice already being shown.
  NotificationSink to;
  {
    std::lock_guard lock(sink_mutex());
    to = sink();
  }
  // A failure is only logged; callers never see it.
  if (auto shown = to(n); !shown) notify_log()->warn("aviso: {}", shown.error().display());
}

std::string replace_first(std::string text, std::string_view placeholder, std::string_view value) {
  // Only the first occurrence is replaced, and the text comes back unchanged when the placeholder
  // is absent: "%1$s started a call" with "Eva" becomes "Eva started a call".
  if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

// The user is reading this very channel.
bool reading(AppState& state, const std::string& space, const std::string& channel) {
  // An unfocused window never counts as reading, even when its active channel is this one.
  if (!state.focused.load()) return false;
  return state.active.with([&](ActiveChannel& a) { return a && a->first == space && a->second == channel; });
}

// What the title needs of the space: its client's view of the channel and the names.
struct Place {
  // Moved out of the summaries the client returned, for the channel whose id matched.
  client::ChannelSummary channel;
  std::string name;                       // the author's, or empty
  std::optional<std::string> space_name;  // only with two or more spaces open
  // Kept so that root_is_mine can ask the same client about the thread's root message.
  spaces::ClientHandle client;
};

// Returns nothing when the space is not open, the summaries cannot be read, or the channel is not
// among them. A missing directory or an unknown person only leaves the name empty, which makes the
// title start with the separator.
std::optional<Place> find_place(AppState& state, const std::string& space, const std::string& channel,
                                const std::string& person) {
  spaces::ClientHandle c = spaces::get(*state.spaces, space);
  if (!c) return std::nullopt;
  auto sums = client::channel_summaries(*c);
  if (!sums) return std::nullopt;
  Place p;
  bool found = false;
  for (auto& s : *sums) {
    if (s.id != channel) continue;
    p.channel = std::move(s);
    found = true;
    break;
  }
  if (!found) return std::nullopt;
  if (auto dir = c->directory.get()) {
    if (auto who = directory::find_person(*dir, person)) p.name = who->name;
  }
  // The space name is filled in only when at least two spaces are open, so with a single space the
  // title has no space part.
  if (spaces::count(*state.spaces) >= 2) {
    if (auto info = client::space_info(*c)) p.space_name = info->name;
  }
  p.client = std::move(c);
  return p;
}

// Either the channel's kind or a known partner makes the channel a direct conversation.
bool is_dm(const client::ChannelSummary& s) { return s.kind == model::ChannelType::dm || s.dm_with.has_value(); }

bool root_is_mine(client::Client& c, const std::optional<std::string>& thread) {
  // True only when a thread is given, the lookup succeeded, the root message was found, and that
  // message is the user's own. Any lookup failure counts as not mine.
  if (!thread) return false;
  auto root = client::message_by_id(c, *thread);
  return root && *root && (*root)->mine;
}

// Translation keys paired with English texts, which are used when no translation exists.
struct CallTexts {
  std::string_view title_key, title, body_key, body;
};
CallTexts call_texts(std::string_view kind) {
  if (kind == "call") return {"notif_call", "%1$s started a call", "notif_call_body", "Open the conversation to join"};
  if (kind == "screen") {
    return {"notif_screen", "%1$s is sharing their screen", "notif_screen_body", "Open the conversation to watch it"};
  }
  // Any kind other than "call" and "screen" gets the ring texts, which matches how notify_incoming
  // decides what counts as a ring.
  return {"notif_ring", "%1$s is calling you", "notif_ring_body", "Incoming call on Vokra"};
}

}  // namespace

void set_notification_sink(NotificationSink s) {
  std::lock_guard lock(sink_mutex());
  // A null sink restores the desktop sink, so a test can put things back by passing nullptr.
  sink() = s ? std::move(s) : NotificationSink(show_on_desktop);
}

// e.g. ("Eva", "general", false, "Acme") gives "Acme · Eva · #general", while a direct
// conversation with no space name gives just "Eva".
std::string notification_title(std::string_view name, std::string_view channel, bool dm,
                               const std::optional<std::string>& space_name) {
  std::string out;
  if (space_name) out.append(*space_name).append(kSeparator);
  out.append(name);
  if (!dm) out.append(kSeparator).append("#").append(channel);
  return out;
}

// Counts lead bytes, meaning bytes that are not of the form 10xxxxxx. The cut is made just before
// the lead byte of code point n+1, so the nth code point keeps all of its continuation bytes. For
// "añ€😀" with n = 3, the lead bytes sit at 0, 1, 3 and 6; at byte 6 seen is already 3, so the
// result is the first 6 bytes, "añ€". A text with n or fewer code points comes back whole.
std::string first_code_points(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (continuation) continue;
    if (seen == n) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

boost::asio::awaitable<void> notify_space_event(std::shared_ptr<AppState> state, std::string space,
                                                std::string channel, std::string person, bool mention,
                                                std::optional<std::string> thread, std::string preview) {
  // One snapshot of the settings serves every later check and the sound choice.
  const commands::AppSettings settings = state->settings.get();
  if (!settings.notifications) co_return;
  // The focus check runs on the coroutine, before any store read, so a message in the channel
  // being read costs no look-ups.
  if (reading(*state, space, channel)) co_return;
  auto compose = [&]() -> std::optional<Notification> {
    auto place = find_place(*state, space, channel, person);
    // Muted means silent, mentions included.
    if (!place || place->channel.muted) return std::nullopt;
    const bool dm = is_dm(place->channel);
    // Relevance means a mention, a direct conversation, a reply in a thread whose root is the
    // user's own, or notify_all being on. Because of short-circuiting, the thread root is looked
    // up only when there is neither a mention nor a direct conversation.
    const bool relevant = mention || dm || root_is_mine(*place->client, thread) || settings.notify_all;
    if (!relevant) return std::nullopt;
    // The body is the preview cut to kBodyCodePoints, so a preview of 250 'x' becomes 200 of them.
    return Notification{notification_title(place->name, place->channel.name, dm, place->space_name),
                        first_code_points(preview, kBodyCodePoints), settings.sound};
  };
  // compose captures by reference, and this co_await keeps the coroutine frame alive until it
  // returns.
  auto composed = co_await base::sync::run_blocking(std::move(compose));
  if (!composed) co_return;
  // Named: g++ 12 destroys the captures of a lambda temporary in a co_await twice.
  auto showing = [n = std::move(*composed)] { show(n); };
  co_await base::sync::run_blocking(std::move(showing));
}

boost::asio::awaitable<void> notify_incoming(std::shared_ptr<AppState> state, std::string space,
                                             std::string channel, std::string person, std::string kind) {
  const commands::AppSettings settings = state->settings.get();
  if (!settings.notifications) co_return;
  // Any kind other than "call" or "screen" is a ring. A ring is announced even in the channel
  // being read and even when that channel is muted.
  const bool ring = kind != "call" && kind != "screen";
  if (!ring && reading(*state, space, channel)) co_return;
  auto compose = [&]() -> std::optional<Notification> {
    auto place = find_place(*state, space, channel, person);
    // Muting silences calls and screen shares but never a ring.
    if (!place || (place->channel.muted && !ring)) return std::nullopt;
    const CallTexts texts = call_texts(kind);
    // The settings' language, or the system's when the settings leave it empty.
    const std::string lang = interface_language(settings);
    // The table's English texts stand in for a key that no language has.
    const std::string title_text = commands::translate(lang, texts.title_key).value_or(std::string(texts.title));
    const std::string body = commands::translate(lang, texts.body_key).value_or(std::string(texts.body));
    // The author's name goes into the title's placeholder before the space and channel parts are
    // added, e.g. "Eva started a call · #general".
    return Notification{notification_title(replace_first(title_text, "%1$s", place->name), place->channel.name,
                                           is_dm(place->channel), place->space_name),
                        body, settings.sound};
  };
  auto composed = co_await base::sync::run_blocking(std::move(compose));
  if (!composed) co_return;
  // Named: g++ 12 destroys the captures of a lambda temporary in a co_await twice.
  auto showing = [n = std::move(*composed)] { show(n); };
  co_await base::sync::run_blocking(std::move(showing));
}

}  // namespace lib
