// Desktop notifications of new messages and of incoming calls, rings and screen shares.
//
// Each operation first decides whether the user should be told (the settings' switch, the
// channel the user is reading in a focused window, the space being open, muting, relevance),
// then composes a title and a body and shows them. Look-ups that fail degrade quietly; only a
// notification the desktop refused is logged ("aviso: <error>"). Both run on the runtime's
// tasks and do their store reads and the D-Bus round trip on the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace lib {

struct AppState;

inline constexpr std::size_t kBodyCodePoints = 200;
inline constexpr const char* kDesktopEntry = "com.zelmar.vokra";
// The sound theme's name of the plain message sound.
inline constexpr const char* kMessageSound = "message-new-instant";

struct Notification {
  std::string title;
  std::string body;  // plain text
  bool sound = false;
  bool operator==(const Notification&) const = default;
};

// Where notifications go: the desktop's notification server unless a test records them.
using NotificationSink = std::function<base::Result<void>(const Notification&)>;
void set_notification_sink(NotificationSink sink);

// "[<space> · ]<name>[ · #<channel>]": the channel part only outside direct conversations.
std::string notification_title(std::string_view name, std::string_view channel, bool dm,
                               const std::optional<std::string>& space_name);

// The first `n` code points of UTF-8 `text`, never cut inside a sequence.
std::string first_code_points(std::string_view text, std::size_t n);

// A new message of someone else in `channel`.
boost::asio::awaitable<void> notify_space_event(std::shared_ptr<AppState> state, std::string space,
                                                std::string channel, std::string person, bool mention,
                                                std::optional<std::string> thread, std::string preview);

// kind "call", "screen" or "ring" (any other kind reads as "ring"). A ring ignores the focused
// view and muting.
boost::asio::awaitable<void> notify_incoming(std::shared_ptr<AppState> state, std::string space,
                                             std::string channel, std::string person, std::string kind);

}  // namespace lib
