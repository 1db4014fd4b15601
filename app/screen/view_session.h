// One viewing session of another device's shared screen, from the moment its viewer helper runs
// until the helper is gone: the sharer's frames and notices go to the helper, the helper's
// reports and key-frame requests to the sharer; a lost connection is re-made while the share
// is still live; at the end the session leaves the open-views table and the helper is killed.
//
// The session sends nothing to the front-end: the helper's window shows its course itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/lib/child.h"
#include "app/screen/view_records.h"
#include "base/json/value.h"
#include "base/sync/channel.h"
#include "net/identity/identity.h"
#include "screen/settings/view_request.h"
#include "screen/view/link.h"

namespace client {
class Client;
}

namespace screen {

// The helper's process, shared by the session and its last clean-up step.
struct ViewChild {
  std::mutex mu;
  std::optional<lib::Child> child;
};

// What screen::view hands over to the session it starts.
struct ViewSession {
  // Whole helper records, at most kViewInputRecords; the writer thread takes them.
  std::shared_ptr<base::sync::Channel<std::string>> frames;
  // The current link; none while the session reconnects or after it ended.
  std::optional<view::ViewLink> link;
  // Kept to connect again after a loss.
  ViewRequest request;
  identity::Identity identity;
  std::string msg;
  // The helper's output as JSON values, from the reader thread.
  std::shared_ptr<base::sync::Channel<json::Value>> output;
  // The session's open-views flag: set by the writer when it stops, and at the end.
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<client::Client> client;
  std::shared_ptr<ViewChild> child;
};

// Runs one session to its end. Started detached by screen::view.
boost::asio::awaitable<void> report_task(ViewSession session);

}  // namespace screen
