// Making channels: public and private ones under a fresh id, direct conversations under the id
// both persons derive alike, and the space's "general" channel, which an administrator's device
// creates once the session has caught up and no public channel exists.
//
// Creating means sealing a fresh key to every device that may read the channel, storing it,
// appending `channel.create` and `key.share`, and waiting until the anchor's verdict reaches
// the store: success is the channel being there.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/client/messaging/send.h"
#include "core/model/enums.h"

namespace client {
class Client;

inline constexpr std::string_view kGeneralChannel = "general";
inline constexpr std::string_view kErrAiCreates = "la IA no crea canales";
inline constexpr std::string_view kErrDmOnePerson = "directo con una persona";
inline constexpr std::string_view kErrTimeout = "timeout";
inline constexpr std::chrono::milliseconds kChannelVerdictWait{10000};
inline constexpr std::chrono::milliseconds kChannelVerdictPoll{50};

struct NewChannel {
  model::ChannelType kind = model::ChannelType::public_;
  std::string name;   // ignored for a direct conversation
  std::string topic;
  std::vector<std::string> members;  // for a direct conversation exactly the other person
};

struct StartedChannel {
  std::string id;
  bool existed = false;  // nothing was appended: the store already had this channel
};

// Everything up to the two appended events, in the caller's thread (it blocks on the store).
// Errors in this order: "offline", "no unido", "sin directorio", "la IA no crea canales",
// "unknown_person", "directo con una persona"; then an existing channel's id; then
// "channel_name_empty" / "channel_name_long", the sealing error, store and append errors.
// Devices that are revoked, whose person is no longer active, or whose box key does not read
// get no copy of the key.
base::Result<StartedChannel> start_channel(Client& c, const NewChannel& req);

// One look at the anchor's verdict: the id once the store holds the channel, the stored
// rejection text as the error, nothing while neither is there.
base::Result<std::optional<std::string>> channel_verdict(Client& c, std::string_view id);

// start_channel, then the verdict every 50 ms on the blocking pool until `wait` has passed
// ("timeout"; the events stay queued for the writer). A direct conversation first waits,
// within the same `wait`, for the live connection's history to be stored.
boost::asio::awaitable<base::Result<std::string>> create_channel(
    std::shared_ptr<Client> c, NewChannel req, std::chrono::milliseconds wait = kChannelVerdictWait);

// Whether this device should create "general": "no unido" without an own identity; false for
// a person who is not an administrator, when any public channel exists (archived and deleted
// ones too), when an own creation of a public channel is queued or awaits the anchor's answer
// (not refused), or when meta "general_done" is set.
base::Result<bool> general_missing(Client& c);

// The background task the session reader starts after `caught_up`: creates "general" when
// general_missing says so and then stores "general_done" = "1". Its failures are logged as a
// warning, never returned.
boost::asio::awaitable<void> create_channel_task(std::shared_ptr<Client> c);

}  // namespace client
