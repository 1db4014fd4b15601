// Call and screen-share messages: posting them, closing or changing their records through
// edits, listing the device's own open ones and the space's recent calls, and the checks the
// call and screen control makes before it contacts the device a record names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/send.h"
#include "core/model/call.h"
#include "core/model/directory.h"

namespace client {
class Client;

inline constexpr std::string_view kErrNoCallId = "sin id";
inline constexpr std::string_view kErrNotMine = "no es tuyo";
inline constexpr std::string_view kErrNotCall = "no es una llamada";
inline constexpr std::string_view kErrNotScreen = "no es una pantalla";
inline constexpr std::string_view kErrOtherDevice = "no es de este aparato";
inline constexpr std::string_view kErrNoMessage = "no hay mensaje";
inline constexpr std::string_view kErrWrongDevice = "wrong_device";
// A call counts as recent for this long after it started.
inline constexpr std::int64_t kRecentCallWindowMs = 43200000;

// The id of the new message. The record names this device, is "live" unless given a state,
// and never has `ai` set.
base::Result<std::string> post_call_message(Client& c, std::string_view channel,
                                            std::string_view text, model::Call call);
// A share is always posted "live".
base::Result<std::string> post_screen_message(Client& c, std::string_view channel,
                                              std::string_view text, model::ScreenShare share);
// Edits the own device's open call to `state`; a final or unchanged state appends nothing.
base::Result<void> update_call_message(Client& c, std::string_view msg, std::string_view text,
                                       std::string_view state);
// Ends the own device's live share; an ended one appends nothing.
base::Result<void> update_screen_message(Client& c, std::string_view msg, std::string_view text);

// (message id, record) of this device's open calls and live shares, in row order; records
// that do not read are skipped.
base::Result<std::vector<std::pair<std::string, model::Call>>> own_call_messages(Client& c);
base::Result<std::vector<std::pair<std::string, model::ScreenShare>>> own_screen_messages(
    Client& c);

struct RecentCall {
  std::string msg;
  std::string channel;
  std::string person;
  model::Call call;
  bool operator==(const RecentCall&) const = default;
};
// Open calls of the space started less than 12 hours before `now`, newest message first, one
// per call (the newest message of a call decides).
base::Result<std::vector<RecentCall>> recent_calls(Client& c);
base::Result<std::vector<RecentCall>> recent_calls(Client& c, std::int64_t now);

// The record of message `msg` when it is hosted by `device`, a current device of the person
// who posted the message.
base::Result<model::Call> check_call_peer(Client& c, std::string_view msg, std::string_view device);
base::Result<model::ScreenShare> check_screen_peer(Client& c, std::string_view msg,
                                                   std::string_view device);
// The owner of `device` by the cached directory, revoked devices included.
std::optional<model::Person> person_of_device(Client& c, std::string_view device);

}  // namespace client
