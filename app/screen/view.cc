/*
 * Implements view_share as a coroutine that moves every store, file and theme read onto blocking
 * threads. A window still open for the message is brought forward instead of starting another.
 * Otherwise the share is checked, its addresses classified and relays picked, the sharer
 * connected, and the helper started with piped standard input and output. Two detached threads
 * carry those pipes: the writer drains a bounded frames channel that is registered in open_views
 * under the message id, and the reader fills an output channel. Everything then moves into a
 * ViewSession run detached by report_task, and the answer returns at once.
 */
#include "app/screen/view.h"

#include <filesystem>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/call/control.h"
#include "app/lib/platform.h"
#include "app/screen/helper.h"
#include "app/screen/open_views.h"
#include "app/screen/view_pipes.h"
#include "app/screen/view_session.h"
#include "base/log.h"
#include "base/sync/blocking.h"
#include "core/client/client.h"
#include "core/client/messaging/reading.h"
#include "core/client/publications/calls.h"
#include "core/spaces/registry.h"
#include "screen/host/addrs.h"
#include "screen/view/error_text.h"

namespace screen {
namespace {

namespace asio = boost::asio;
using Answer = std::expected<json::Value, std::string>;

// The names of the diagnostic line, as the route classes are spelt in the code's enum.
std::string_view class_name(host::RouteKind k) {
  switch (k) {
    case host::RouteKind::lan: return "Lan";
    case host::RouteKind::tailscale: return "Tailscale";
    case host::RouteKind::loopback: return "Loopback";
    case host::RouteKind::maybe: return "Maybe";
    case host::RouteKind::needs_relay: return "NeedsRelay";
  }
  // A value outside the five listed enumerators falls through the switch and reads as NeedsRelay.
  return "NeedsRelay";
}

// The open window of `msg` is asked to come forward; false when there is none (a stale entry
// does not count).
bool focus_open_view(const std::string& msg) {
  // The lookup runs under open_views' lock. An entry whose writer has already stopped answers
  // false and stays in the map, so the insert_or_assign in view_share replaces it.
  return open_views().with([&](std::map<std::string, OpenView>& views) {
    auto it = views.find(msg);
    if (it == views.end() || it->second.done->load()) return false;
    (void)it->second.frames->try_send(call::command_record(notice_command("focus")));
    return true;
  });
}

bool helper_exists() {
  std::error_code ec;
  // The error_code overload makes a failed check read as a missing helper instead of throwing.
  return std::filesystem::exists(helper_path(), ec);
}

// The innermost text of a failed start: the system's own words.
std::string system_text(const base::Error& e) {
  // Follows the cause chain to its end, so the answer carries the system's text rather than the
  // outer wrapper's.
  const base::Error* inner = &e;
  while (inner->cause() != nullptr) inner = inner->cause();
  return inner->message();
}

// The share of `msg` when it is live and its sharer may show it to us.
base::Result<model::ScreenShare> checked_share(client::Client& c, const std::string& msg) {
  auto m = client::message_by_id(c, msg);
  if (!m) return base::fail(m.error());
  // The store was read, but it holds no message with this id.
  if (!*m) return base::fail(base::Error("no_msg"));
  if (!(*m)->screen) return base::fail(base::Error("no_screen"));
  if ((*m)->screen->state != "live") return base::fail(base::Error("ended"));
  auto peer = client::check_screen_peer(c, msg, (*m)->screen->device);
  if (!peer) {
    // The peer failure goes through error_text, and the returned failure carries that text's
    // error.
    auto text = error_text(base::fail(peer.error()));
    return base::fail(text.error());
  }
  return *(*m)->screen;
}

std::string connect_failure(const view::ViewError& e, host::RouteKind kind, bool no_relay) {
  if (const auto* f = std::get_if<view::ViewError::Failed>(&e.why)) {
    screen_log()->info("pantalla: no se llega ({})", f->text);
    // "needs_relay" only when the addresses need a relay and none was picked; any other failed
    // connection is "unreachable".
    return kind == host::RouteKind::needs_relay && no_relay ? "needs_relay" : "unreachable";
  }
  if (const auto* d = std::get_if<view::ViewError::Denied>(&e.why)) return "denied:" + d->reason;
  // Any ViewError that is neither Failed nor Denied.
  return "wrong_peer";
}

}  // namespace

std::vector<std::string> viewer_args(const std::string& title, const json::Value& ui, bool dark) {
  std::vector<std::string> args = {"view", "--title", title, "--ui", ui.to_string()};
  if (dark) args.emplace_back("--dark");
  return args;
}

asio::awaitable<Answer> view_share(lib::AppState& state, std::string space, std::string msg, std::string title,
                             json::Value ui, bool force) {
  auto c = spaces::get(*state.spaces, space);
  if (!c) co_return std::unexpected("no_space");
  // The theme is read before the open-window check, so even an "already" answer costs one blocking
  // call.
  const bool dark = co_await base::sync::run_blocking([&state] { return lib::system_theme(state); });
  // This comes before the helper check, so a window that is still open answers "already" even when
  // the helper file is gone.
  if (focus_open_view(msg)) {
    json::Value already = json::Value::object();
    already.set("already", true);
    already.set("ok", true);
    co_return already;
  }
  if (!co_await base::sync::run_blocking(helper_exists)) co_return std::unexpected("no_helper");
  // Named: g++ 12 destroys the captures of a lambda temporary in a co_await expression twice.
  auto read_share = [c, msg] { return checked_share(*c, msg); };
  auto share = co_await base::sync::run_blocking(std::move(read_share));
  if (!share) co_return std::unexpected(share.error().display());

  auto addrs = parse_addrs(share->addrs);
  const host::RouteKind kind = host::route_class(addrs);
  const InternetConfig picked = pick_relays(internet_config(), share->relays);
  const bool no_relay = picked.relays.empty();
  // `force` lets a share that needs a relay go ahead with none picked; the connect attempt then
  // decides.
  if (kind == host::RouteKind::needs_relay && no_relay && !force) co_return std::unexpected("needs_relay");
  ViewRequest request = relay_request(std::move(addrs), share->device, share->id, share->token);
  request.app = std::string(kViewerApp);
  request.internet = picked;
  // This depends on RouteKind's declaration order: reordering the enum changes which classes get
  // the 1500 ms delay.
  request.relay_delay = static_cast<int>(kind) < 3 ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(0);
  // The viewing identity comes from the space client's PKCS#8 key; a key that does not parse ends
  // here with its display text.
  auto id = identity::identity_from_pkcs8(c->pkcs8().span());
  if (!id) co_return std::unexpected(id.error().display());

  auto ex = co_await asio::this_coro::executor;
  auto link = co_await view::connect(ex, *id, request);
  if (!link) co_return std::unexpected(connect_failure(link.error(), kind, no_relay));
  screen_log()->info("pantalla: viendo por {} (diagnóstico {})", link->route, class_name(kind));

  // Standard error is inherited, so the helper's own messages reach the application's stderr
  // rather than the reader.
  auto child = lib::spawn_child(helper_command(viewer_args(title, ui, dark)),
                                lib::ChildStdio{.in = lib::ChildStream::pipe,
                                                .out = lib::ChildStream::pipe,
                                                .err = lib::ChildStream::inherit});
  if (!child) co_return std::unexpected("helper: " + system_text(child.error()));
  // From here the two threads own these descriptors and each closes its own.
  const int in_fd = child->take_stdin();
  const int out_fd = child->take_stdout();

  // Shared by the writer, which raises it when it stops, by the open_views entry that
  // focus_open_view checks, and by the session.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto frames = std::make_shared<base::sync::Channel<std::string>>(kViewInputRecords);
  std::thread(view_writer, frames, in_fd, done).detach();
  // The entry is registered only after the writer has started, so a focus request finds a running
  // writer; it replaces any stale entry for the message.
  open_views().with([&](std::map<std::string, OpenView>& views) {
    views.insert_or_assign(msg, OpenView{frames, done});
  });
  auto output = std::make_shared<base::sync::Channel<json::Value>>();
  std::thread(view_reader, out_fd, output).detach();
  // The child is held behind a shared ViewChild so that finish's blocking task can kill it and
  // wait for it under its mutex.
  auto held = std::make_shared<ViewChild>();
  held->child.emplace(std::move(*child));

  json::Value answer = json::Value::object();
  answer.set("ok", true);
  answer.set("reach", host::route_kind_text(kind));
  answer.set("route", link->route);
  // Aggregate initialisation: this order must follow ViewSession's field order.
  ViewSession session{std::move(frames), std::move(*link), std::move(request), std::move(*id), msg,
                      std::move(output),  std::move(done),  std::move(c),       std::move(held)};
  // The session runs detached on this executor, so the answer below returns while viewing goes on.
  asio::co_spawn(ex, report_task(std::move(session)), asio::detached);
  co_return answer;
}

}  // namespace screen
