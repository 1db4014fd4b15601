#include "app/lib/sessions.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "app/lib/app_state.h"
#include "app/lib/forward.h"
#include "app/lib/runtime.h"
#include "core/client/session/session.h"

namespace lib {
namespace {

// The sessions share one strand of the runtime: each session's tasks must not run in parallel
// with each other, and the strand costs nothing while they wait on the network.
void set_starters_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto strand = boost::asio::make_strand(runtime());
    client::set_task_starters(client::browse_starter(strand, client::LanDefault::on),
                              client::session_starter(strand));
  });
}

}  // namespace

void start_sessions(const shell::AppHandle& app, const std::shared_ptr<AppState>& state) {
  set_starters_once();
  for (const auto& [id, c] : spaces::clients(*state->spaces)) wake_space(app, state, id);
  if (!spaces::is_empty(*state->spaces)) return;
  // Without a joined space the pending one browses the LAN for the anchor a join will pair with.
  if (auto pending = spaces::pending_or_create(*state->spaces)) client::start(*pending);
}

void wake_space(const shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                const std::string& space) {
  const bool claimed = state->woken.with([&](std::set<std::string>& w) { return w.insert(space).second; });
  if (!claimed) return;
  set_starters_once();
  spaces::ClientHandle c = spaces::get(*state->spaces, space);
  if (!c) return;
  auto events = client::subscribe(*c);
  client::start(c);
  boost::asio::co_spawn(runtime(), forward_events(app, std::move(events), space), boost::asio::detached);
}

}  // namespace lib
