/*
 * Starts a screen share from the helper's launch to the front-end's "screen" event. helper_ready
 * spawns the helper, starts the output reader thread and waits for the first event; only "ready"
 * goes on. start_share then makes a random token, configures and starts the screen host, sends the
 * helper its first bit rate, registers relays in the background and posts the share message. It
 * then puts the ShareRecord in the slot and starts the pump thread, the host-event task and the
 * refresh task. On each failure the steps already taken are undone in order, through
 * Helper::let_go, end_share or finish_share.
 */
#include "app/screen/share_start.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/call/control.h"
#include "app/call/helper.h"
#include "app/call/timings.h"
#include "app/commands/env.h"
#include "app/lib/runtime.h"
#include "app/screen/helper.h"
#include "app/screen/share_pumps.h"
#include "app/screen/share_record.h"
#include "app/screen/share_tasks.h"
#include "app/screen/sharebar.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json/reader.h"
#include "base/sodium_once.h"
#include "base/sync/blocking.h"
#include "core/client/client.h"
#include "core/client/meta.h"
#include "core/client/messaging/channels.h"
#include "core/client/publications/calls.h"
#include "net/identity/identity.h"
#include "net/internet/internet.h"
#include "screen/host/addrs.h"
#include "screen/host/host.h"
#include "screen/settings/internet_config.h"

namespace screen {
namespace {

namespace asio = boost::asio;
using Started = std::expected<ShareView, std::string>;

// Length of the random share token; its base64 text goes into the posted message.
constexpr std::size_t kTokenBytes = 32;
// The pixel count at or above which share_rates picks the higher maximum rate.
constexpr std::uint64_t kHighRatePixels = 1500001;

// Takes signed values, and unsigned ones up to the int64 maximum; larger, non-numeric or missing
// values give nothing.
std::optional<std::int64_t> integer(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const json::Number& n = v->as_number();
  if (n.is_i64()) return n.i64();
  if (n.is_u64() && n.u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(n.u64());
  }
  return std::nullopt;
}

// Counts only numbers held as unsigned; anything else gives nothing, and read_ready then uses its
// default size.
std::optional<std::uint64_t> non_negative(const json::Value* v) {
  if (v == nullptr || !v->is_number() || !v->as_number().is_u64()) return std::nullopt;
  return v->as_number().u64();
}

// What a failed start leaves of the helper and its output, and how it lets go of them. The
// helper's input is closed and the helper waited for, killed when it does not end, on the
// blocking pool: nobody else would reap it, and a helper that ignores the end of its input
// would go on capturing.
struct Helper {
  std::shared_ptr<call::InputHolder> input;
  std::shared_ptr<call::HelperProcess> child;
  std::shared_ptr<ShareQueue> queue = std::make_shared<ShareQueue>(kShareQueue);
  std::shared_ptr<FirstEvent> first = std::make_shared<FirstEvent>(1);

  // Closing the queue and the one-shot first makes the reader's next blocking send fail, so the
  // reader can end once the helper's output stops.
  void let_go() {
    queue->close();
    first->close();
    input->close();
    // The child pointer moves into the task, so the Helper's own `child` is empty after this.
    asio::post(base::sync::blocking_pool(), [child = std::move(child)] { call::wait_or_kill(*child); });
  }
};

// The helper's first event, or nothing when `limit` passes first or the reader ended without
// one. The user may take minutes to pick a source, so the wait holds no thread.
asio::awaitable<std::optional<json::Value>> first_event(std::shared_ptr<FirstEvent> first,
                                                       std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto receiving = first->async_receive();
  auto expiring = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The || operator waits for whichever finishes first and cancels the other; alternative 0 is the
  // receive.
  auto either = std::move(receiving) || std::move(expiring);
  auto got = co_await std::move(either);
  if (got.index() == 0) co_return std::get<0>(std::move(got));
  // An event that came with the timer still counts.
  co_return first->try_receive();
}

// Run on the blocking pool: waits for the helper to end by itself, killing it when it does not.
struct AwaitExit {
  std::shared_ptr<call::HelperProcess> child;
  void operator()() const { call::wait_or_kill(*child); }
};

// Kills, then waits, under the helper's lock; the lock is let go between the two steps and taken
// again for the wait.
struct KillHelper {
  std::shared_ptr<call::HelperProcess> child;
  void operator()() const {
    {
      std::lock_guard lock(child->mu);
      child->child.kill();
    }
    std::lock_guard lock(child->mu);
    child->child.wait();
  }
};

// The event used when first_event gives nothing, so a timeout is reported like a helper error.
json::Value timeout_event() {
  json::Value v = json::Value::object();
  v.set("ev", "error");
  v.set("msg", "timeout");
  return v;
}

// For example, {"ev":"error","msg":"timeout"} gives "capture: timeout", and an event without a
// text "msg" gives "capture: ?".
std::string capture_error(const json::Value& event) {
  const json::Value* msg = event.is_object() ? event.find("msg") : nullptr;
  return "capture: " + (msg != nullptr && msg->is_string() ? std::string(msg->as_string()) : std::string("?"));
}

// The helper's start up to its first event; fails with the start's text.
asio::awaitable<std::expected<std::pair<Helper, json::Value>, std::string>> helper_ready(
    const std::optional<std::string>& source) {
  using Out = std::expected<std::pair<Helper, json::Value>, std::string>;
  std::error_code ec;
  // Checked before spawning, so a missing helper fails with "no_helper" rather than with a spawn
  // error.
  const auto st = std::filesystem::status(helper_path(), ec);
  if (ec || !std::filesystem::exists(st)) co_return Out(std::unexpected(std::string("no_helper")));
  auto child = lib::spawn_child(helper_command(share_args(source)),
                                lib::ChildStdio{.in = lib::ChildStream::pipe,
                                                .out = lib::ChildStream::pipe,
                                                .err = lib::ChildStream::inherit});
  if (!child) {
    const base::Error& e = child.error();
    // When the error has a cause, the cause's message is used.
    co_return Out(std::unexpected("helper: " + (e.cause() != nullptr ? e.cause()->message() : e.message())));
  }
  // The output becomes a raw descriptor owned by the reader thread; the input goes into an
  // InputHolder shared with everything that later sends lines.
  const int out_fd = child->take_stdout();
  Helper h;
  h.input = std::make_shared<call::InputHolder>(child->take_stdin());
  h.child = std::make_shared<call::HelperProcess>(std::move(*child));
  auto reading = start_named_thread("screen-share-out", [out_fd, queue = h.queue, first = h.first] {
    share_output_reader(out_fd, queue, first);
  });
  if (!reading) {
    ::close(out_fd);
    h.let_go();
    co_return Out(std::unexpected(reading.error().message()));
  }
  auto waiting = first_event(h.first, call::timings().share_first_event);
  std::optional<json::Value> first = co_await std::move(waiting);
  json::Value event = first ? std::move(*first) : timeout_event();
  const std::string ev = event_name(event);
  // On "ready" the Helper is handed over with its reader running and its queue, input and child
  // live.
  if (ev == "ready") co_return Out(std::pair{std::move(h), std::move(event)});
  // Any other outcome closes the queue first, so the reader stops handing items on before the
  // helper is ended below.
  h.queue->close();
  if (ev == "cancelled") {
    // The helper ends by itself once the user cancelled; one that does not is killed.
    auto ending = base::sync::run_blocking(AwaitExit{h.child});
    co_await std::move(ending);
    co_return Out(std::unexpected(std::string("cancelled")));
  }
  // Errors, timeouts and unknown events kill the helper at once, and the wait for it runs off the
  // runtime's threads.
  auto killing = base::sync::run_blocking(KillHelper{h.child});
  co_await std::move(killing);
  co_return Out(std::unexpected(capture_error(event)));
}

// The name is empty when the client has no own identity. The bind override is used only when it
// parses to exactly one address.
host::HostConfig host_config(client::Client& client, const ReadyInfo& ready, base::Bytes token) {
  std::string name;
  if (auto self = client::self_identity(client)) name = self->person.name;
  host::HostConfig cfg = host::default_config(random_token(8), std::move(token), std::move(name));
  const ShareRates rates = share_rates(ready.width, ready.height);
  cfg.max_kbps = rates.max_kbps;
  cfg.start_kbps = rates.start_kbps;
  if (auto bind = commands::text_var("VOKRA_SCREEN_BIND")) {
    const auto parsed = parse_addrs({*bind});
    if (parsed.size() == 1) cfg.bind = parsed.front();
  }
  return cfg;
}

// The announce override is read only when the data-directory variable is also set; otherwise the
// host's local addresses on `port` are announced, each as endpoint text.
std::vector<std::string> announced_addrs(std::uint16_t port) {
  if (std::getenv("VOKRA_DATA") != nullptr) {
    if (auto announce = commands::text_var("VOKRA_SCREEN_ANNOUNCE")) return commands::split_at_commas(*announce);
  }
  std::vector<std::string> out;
  for (const auto& e : host::local_addrs(port)) out.push_back(internet::endpoint_text(e));
  return out;
}

}  // namespace

// For example, {"ev":"ready","source":"window","w":1280,"h":720} gives "window" at 1280×720 with
// no area. A missing or negative size gives 1920×1080, and the area is set only when all four of
// x, y, w and h are integers.
ReadyInfo read_ready(const json::Value& ready) {
  ReadyInfo r;
  const json::Value* source = ready.find("source");
  r.source = source != nullptr && source->is_string() ? source->as_string() : "monitor";
  if (const json::Value* area = ready.find("area"); area != nullptr && area->is_object()) {
    const auto x = integer(area->find("x")), y = integer(area->find("y"));
    const auto w = integer(area->find("w")), h = integer(area->find("h"));
    if (x && y && w && h) {
      r.area = ShareArea{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y),
                         static_cast<std::int32_t>(*w), static_cast<std::int32_t>(*h)};
    }
  }
  r.width = non_negative(ready.find("w")).value_or(1920);
  r.height = non_negative(ready.find("h")).value_or(1080);
  return r;
}

// For example, 1920×1080 is 2073600 pixels, at least 1500001, which gives a maximum of 6000 and a
// start of 3000. 1280×720 is 921600 pixels, which gives 4000 and 2000.
ShareRates share_rates(std::uint64_t width, std::uint64_t height) {
  // The product of two 64-bit sizes wraps like the unsigned product it is.
  const std::uint32_t max = width * height >= kHighRatePixels ? 6000 : 4000;
  return ShareRates{max, max / 2};
}

std::vector<std::string> share_args(const std::optional<std::string>& source) {
  // Without a source the helper gets kDefaultSource; "--border" is passed in both cases.
  return {"share", "--source", source ? *source : std::string(kDefaultSource), "--border"};
}

asio::awaitable<Started> start_share(std::optional<std::string> source, shell::AppHandle app,
                                     std::shared_ptr<client::Client> client, std::string space,
                                     std::string channel, std::string text, std::string ended_text) {
  auto readying = helper_ready(source);
  auto ready = co_await std::move(readying);
  if (!ready) co_return Started(std::unexpected(std::move(ready).error()));
  Helper h = std::move(ready->first);
  const ReadyInfo info = read_ready(ready->second);

  // Sodium is set up before randombytes_buf fills the token.
  base::ensure_sodium();
  base::Bytes token(kTokenBytes);
  randombytes_buf(token.data(), token.size());
  const std::string token_text = base::base64_encode(token, base::Base64::standard);
  host::HostConfig cfg = host_config(*client, info, token);
  // Copied out before cfg is moved into host::start, which leaves it unusable here.
  const std::string share_id = cfg.share_id;
  // The local token buffer is zeroed once the host config and the base64 text have been made from
  // it.
  sodium_memzero(token.data(), token.size());

  auto identity = ::identity::identity_from_pkcs8(client->pkcs8().span());
  if (!identity) {
    h.let_go();
    co_return Started(std::unexpected(identity.error().display()));
  }
  asio::any_io_executor ex = lib::runtime().get_executor();
  auto started = host::start(ex, *identity, std::move(cfg), call::peer_check(client, channel));
  if (!started) {
    h.let_go();
    co_return Started(std::unexpected(started.error().display()));
  }
  std::shared_ptr<host::Host> raw_host = started->host;
  std::shared_ptr<ShareHost> share_host = live_host(raw_host);
  // The helper learns the host's current rate as soon as the host is up, before the message is
  // posted.
  send_line(*h.input, bitrate_line(raw_host->record->current_kbps.load()));

  const InternetConfig internet = internet_config();
  // Relay registration is posted to the executor, not awaited, so the start goes on to post the
  // message. The callback looks up the channel's peer devices each time it runs, and gives an
  // empty list when that fails.
  asio::post(ex, [raw_host, internet, client, channel] {
    host::register_relay(*raw_host, internet, [client, channel] {
      auto devices = client::channel_peer_devices(*client, channel);
      return devices ? std::move(*devices) : std::vector<std::string>();
    });
  });

  model::ScreenShare record;
  record.id = share_id;
  record.addrs = announced_addrs(host::port(*raw_host));
  record.token = token_text;
  record.source = info.source;
  // The message's start time is taken before posting; the ShareRecord takes its own time after
  // posting succeeds.
  record.started = base::now_ms();
  record.relays = clone_strings(internet);
  auto posted = client::post_screen_message(*client, channel, text, std::move(record));
  if (!posted) {
    auto ending = share_host->end_share();
    co_await std::move(ending);
    send_line(*h.input, json::Value::from_str(kStopLine).value());
    // The host and its events go first, then the helper's output and the helper.
    share_host.reset();
    raw_host.reset();
    { host::Started gone = std::move(*started); }
    h.let_go();
    co_return Started(std::unexpected(posted.error().display()));
  }

  // The record is made only after the post succeeded, so a share in the slot always has a posted
  // message.
  auto share = std::make_shared<ShareRecord>();
  share->space = std::move(space);
  share->channel = std::move(channel);
  share->msg = std::move(*posted);
  share->source = info.source;
  share->ended_text = std::move(ended_text);
  share->host = share_host;
  share->input = h.input;
  share->child = h.child;
  share->started = base::now_ms();
  // From here share_state and end_stale_shares see this share, under the slot's lock.
  ShareSlot::get().with([&](CurrentShare& cur) { cur = share; });

  // The pump keeps its own handles to the host, the stats and the queue, so they outlive the
  // locals reset below.
  auto pumping = start_named_thread("screen-share-pump", [app, share_host, stats = share->stats, queue = h.queue] {
    share_helper_pump(app, share_host, stats, queue);
  });
  // finish_share is awaited here, so the share is already ended when this failure is returned.
  if (!pumping) {
    // The share is posted and recorded already: nobody would end it without its pump. With
    // no pump to take it, the queue is closed so that the reader does not wait on it.
    h.queue->close();
    auto finishing = finish_share(app);
    co_await std::move(finishing);
    co_return Started(std::unexpected(pumping.error().message()));
  }
  // host_events takes over the host's event stream, and it shares the helper's input with the
  // record.
  asio::co_spawn(ex, host_events(app, std::move(started->events), h.input), asio::detached);
  asio::co_spawn(ex, refresh(app, share_host), asio::detached);
  // After these resets only the slot, the pump and the tasks hold the host. When the last
  // ShareHost handle goes, LiveHost closes the host's event queue.
  raw_host.reset();
  share_host.reset();
  share.reset();

  // The share bar opens at the area's corner when the helper reported an area, and without a
  // position otherwise.
  open_sharebar(app, info.area ? std::optional(std::pair{info.area->x, info.area->y}) : std::nullopt);
  // The view is read back from the slot, so `starting` is false here, and the same view is both
  // emitted and returned.
  ShareView view = share_state();
  std::string text_view;
  write_share_view(text_view, view);
  app.emit("screen", std::move(text_view));
  co_return Started(std::move(view));
}

}  // namespace screen
