#include "app/screen/view_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include "app/call/control.h"
#include "app/call/timings.h"
#include "app/screen/open_views.h"
#include "base/log.h"
#include "base/media_header.h"
#include "base/sodium_once.h"
#include "base/sync/blocking.h"
#include "base/sync/notify.h"
#include "core/client/messaging/reading.h"

namespace screen {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A full or closed input loses the command: the helper only shows it.
void tell_helper(ViewSession& s, const json::Value& command) {
  (void)s.frames->try_send(call::command_record(command));
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> tick_at(asio::steady_timer& t, Clock::time_point at) {
  t.expires_at(at);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::uint32_t random_seed() {
  base::ensure_sodium();
  std::uint32_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  return seed;
}

double rtt_ms(const view::ViewLink& link) {
  if (!link.conn) return 0;
  return std::chrono::duration<double, std::milli>(link.conn->stats().rtt).count();
}

// The share message still announces a live share; a store that cannot be read counts as no.
bool share_still_live(client::Client& c, const std::string& msg) {
  auto m = client::message_by_id(c, msg);
  return m && *m && (*m)->screen && (*m)->screen->state == "live";
}

// After a loss: a new link, or none when the share ended, the helper's writer stopped or the
// attempts are used up.
asio::awaitable<void> reconnect(ViewSession& s) {
  const bool relays = !s.request.internet.relays.empty();
  const auto delay = relays ? call::timings().view_retry_relays : call::timings().view_retry;
  // About 120 s of waiting, whatever the delay the tests set.
  const int attempts = 120 / (relays ? 5 : 2);
  auto ex = co_await asio::this_coro::executor;
  for (int made = 0; made < attempts;) {
    ++made;
    if (s.done->load()) co_return;
    co_await pause(delay);
    // Named: g++ 12 destroys the captures of a lambda temporary in a co_await expression twice.
    auto check = [c = s.client, msg = s.msg] { return c && share_still_live(*c, msg); };
    const bool live = co_await base::sync::run_blocking(std::move(check));
    if (!live) {
      tell_helper(s, notice_command("ended"));
      co_return;
    }
    auto link = co_await view::connect(ex, s.identity, s.request);
    if (link) {
      tell_helper(s, notice_command("live"));
      s.link = std::move(*link);
      co_return;
    }
  }
}

// One event of the current link; the link may be gone afterwards.
asio::awaitable<void> on_link_event(ViewSession& s, std::optional<view::LinkEvent> event) {
  using view::LinkEvent;
  if (!event || std::holds_alternative<LinkEvent::Ended>(event->what)) {
    tell_helper(s, notice_command("ended"));
    s.link.reset();
  } else if (const auto* p = std::get_if<LinkEvent::Packet>(&event->what)) {
    // A helper that cannot keep up costs frames, never the stream: the next key frame lets it
    // decode again.
    if (!s.frames->try_send(frame_record(p->packet))) s.link->send({wire::ViewerMsg::Key{}});
  } else if (const auto* paused = std::get_if<LinkEvent::Paused>(&event->what)) {
    tell_helper(s, paused_command(paused->on));
  } else if (const auto* lost = std::get_if<LinkEvent::Closed>(&event->what)) {
    screen_log()->info("pantalla: conexión perdida ({}); reintentando", lost->reason);
    tell_helper(s, notice_command("lost"));
    s.link.reset();
    co_await reconnect(s);
  }
}

// The helper closed: the sharer hears bye, which has a moment to leave before the close.
asio::awaitable<void> say_bye(ViewSession& s) {
  s.link->send({wire::ViewerMsg::Bye{}});
  co_await pause(call::timings().view_bye);
  if (s.link->conn) s.link->conn->close(0, "bye");
}

enum class Source { link, helper, tick };

// The helper's output as the loop waits for it: a forwarder takes each value off the reader's
// queue and wakes the loop. The loop's wait for it is raced against the link's at every frame,
// and a losing wait must cost no item and throw nothing; the forwarder's own wait is never
// cancelled. Nothing (the end) is the last item.
struct HelperOutput {
  std::mutex mu;
  std::deque<std::optional<json::Value>> items;
  base::sync::Notify wake;

  bool ready_now() {
    std::lock_guard lock(mu);
    return !items.empty();
  }
  // False when cancelled.
  asio::awaitable<bool> ready() {
    bool woken = true;
    while (woken && !ready_now()) woken = co_await wake.wait_or_cancelled();
    co_return woken;
  }
  std::optional<json::Value> next() {
    std::lock_guard lock(mu);
    if (items.empty()) return std::nullopt;
    auto v = std::move(items.front());
    items.pop_front();
    return v;
  }
};

asio::awaitable<void> forward_output(std::shared_ptr<base::sync::Channel<json::Value>> from,
                                     std::shared_ptr<HelperOutput> to) {
  for (;;) {
    auto v = co_await from->async_receive();
    const bool end = !v;
    {
      std::lock_guard lock(to->mu);
      to->items.push_back(std::move(v));
    }
    to->wake.notify();
    if (end) co_return;
  }
}

// Until no link is left or the helper closed.
asio::awaitable<void> view_loop(ViewSession& s, HelperOutput& output) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next_tick = Clock::now();
  std::minstd_rand pick(random_seed());
  std::array<Source, 3> order{Source::link, Source::helper, Source::tick};
  while (s.link) {
    auto ready = [&](Source src) {
      switch (src) {
        case Source::link: return s.link->ready_now();
        case Source::helper: return output.ready_now();
        case Source::tick: return Clock::now() >= next_tick;
      }
      return false;
    };
    if (!ready(Source::link) && !ready(Source::helper) && !ready(Source::tick)) {
      co_await (s.link->ready() || output.ready() || tick_at(ticker, next_tick));
    }
    // None of the three may starve the others: each turn looks at them in a new order.
    std::shuffle(order.begin(), order.end(), pick);
    const auto chosen = std::find_if(order.begin(), order.end(), ready);
    if (chosen == order.end()) continue;
    switch (*chosen) {
      case Source::link:
        co_await on_link_event(s, s.link->try_recv());
        break;
      case Source::helper: {
        const auto step = on_helper_output(output.next(), rtt_ms(*s.link),
                                           [&](wire::ViewerMsg m) { s.link->send(std::move(m)); });
        if (step == HelperStep::close) {
          co_await say_bye(s);
          co_return;
        }
        break;
      }
      case Source::tick: {
        next_tick += call::timings().view_tick;
        if (next_tick < Clock::now()) next_tick = Clock::now() + call::timings().view_tick;
        const std::int64_t offset = s.link->offset();
        if (offset != view::kNoOffset) tell_helper(s, clock_command(offset));
        break;
      }
    }
  }
}

bool is_closed(const json::Value& v) {
  const json::Value* ev = v.is_object() ? v.find("ev") : nullptr;
  return ev && ev->is_string() && ev->as_string() == "closed";
}

asio::awaitable<void> finish(ViewSession& s, HelperOutput& output) {
  // With the link lost or ended the window stays until the user closes it.
  for (;;) {
    co_await output.ready();
    auto v = output.next();
    if (!v || is_closed(*v)) break;
  }
  s.done->store(true);
  // Only the session's own entry: a later viewing of the message may have replaced a stale one
  // already, and that window is still open.
  open_views().with([&](std::map<std::string, OpenView>& views) {
    auto it = views.find(s.msg);
    if (it != views.end() && it->second.done == s.done) views.erase(it);
  });
  auto end_helper = [child = s.child] {
    std::this_thread::sleep_for(call::timings().view_kill);
    if (!child) return;
    {
      std::lock_guard lock(child->mu);
      if (child->child) child->child->kill();
    }
    std::lock_guard lock(child->mu);
    if (child->child) (void)child->child->wait();
  };
  co_await base::sync::run_blocking(std::move(end_helper));
  s.link.reset();
  // The writer ends once its input is closed and empty; it closes the helper's input then.
  s.frames->close();
  s.frames.reset();
  s.output->close();
  s.output.reset();
  s.done.reset();
  s.client.reset();
  s.child.reset();
}

}  // namespace

asio::awaitable<void> report_task(ViewSession session) {
  auto output = std::make_shared<HelperOutput>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, forward_output(session.output, output), asio::detached);
  co_await view_loop(session, *output);
  co_await finish(session, *output);
}

}  // namespace screen
