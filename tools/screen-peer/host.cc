// screen-peer host: a real screen host, driven from standard input.
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "net/identity/identity.h"
#include "screen/host/addrs.h"
#include "screen/host/fanout.h"
#include "screen/host/host.h"
#include "screen/settings/internet_config.h"
#include "tools/screen-peer/peer.h"

namespace screen_peer {
// Each mode in a namespace of its own: the program is compiled as one unit.
namespace host_mode {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// fps 0 means no frames are fed on a timer. size and key_every apply only to the fed frames; the
// frame command gives its own size.
struct Options {
  std::string identity, share, name;
  base::Bytes token;
  std::map<std::string, std::string> allow;  // device -> person
  std::optional<boost::asio::ip::udp::endpoint> bind;
  std::optional<std::uint64_t> limit;
  double fps = 0;
  std::size_t size = 1000;
  std::uint64_t key_every = 30;
  bool register_relay = false;
};

// Options start at argv[2], since argv[1] is the mode. Every option but --register takes the next
// argument as its value. Returns the first problem as text, or nothing once --identity and --share
// are both set.
std::optional<std::string> parse(int argc, char** argv, Options& o) {
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--register") {
      o.register_relay = true;
      continue;
    }
    if (i + 1 >= argc) return a + " without a value";
    const std::string v = argv[++i];
    // stoull and stod throw on non-numbers and out-of-range values; the catch turns that into a
    // message naming the option.
    try {
      if (a == "--identity") {
        o.identity = v;
      } else if (a == "--share") {
        o.share = v;
      } else if (a == "--name") {
        o.name = v;
      } else if (a == "--token") {
        auto t = base::base64_decode(v, base::Base64::standard);
        if (!t) return "bad token";
        o.token = std::move(*t);
      } else if (a == "--allow") {
        const auto eq = v.find('=');
        // Splits at the first '=', so a person may contain '='. A repeated device keeps the last
        // person given.
        if (eq == std::string::npos) return "--allow HEX=PERSON";
        o.allow[v.substr(0, eq)] = v.substr(eq + 1);
      } else if (a == "--bind") {
        // Only the first parsed address is kept.
        auto b = screen::parse_addrs({v});
        if (b.empty()) return "bad address " + v;
        o.bind = b[0];
      } else if (a == "--limit") {
        o.limit = std::stoull(v);
      } else if (a == "--fps") {
        o.fps = std::stod(v);
      } else if (a == "--size") {
        o.size = std::stoull(v);
      } else if (a == "--key-every") {
        // Zero would make the n % key_every in feed_frames divide by zero; clamped to 1, every fed
        // frame is a key frame.
        o.key_every = std::max<std::uint64_t>(1, std::stoull(v));
      } else {
        return "unknown option " + a;
      }
    } catch (const std::exception&) {
      return "bad value for " + a;
    }
  }
  if (o.identity.empty() || o.share.empty()) return "--identity and --share are needed";
  return std::nullopt;
}

// One host event as one JSON line. An event kind not matched below still yields an empty object.
std::string event_line(const screen::host::HostEvent& e) {
  using screen::host::HostEvent;
  std::string out;
  json::Writer w(out);
  w.begin_object();
  const auto viewer = [&w](std::string_view name, std::uint64_t id, const std::string& device,
                           const std::string& person) {
    w.key(name);
    w.begin_object();
    w.key("id");
    w.u64(id);
    w.key("device");
    w.string(device);
    w.key("person");
    w.string(person);
    w.end_object();
  };
  if (const auto* j = std::get_if<HostEvent::Joined>(&e.event)) {
    viewer("joined", j->id, j->device, j->person);
  } else if (const auto* l = std::get_if<HostEvent::Left>(&e.event)) {
    viewer("left", l->id, l->device, l->person);
  } else if (const auto* d = std::get_if<HostEvent::Denied>(&e.event)) {
    w.key("denied");
    w.begin_object();
    w.key("device");
    w.string(d->device);
    w.key("reason");
    w.string(d->reason);
    w.end_object();
  } else if (std::holds_alternative<HostEvent::KeyFrameNeeded>(e.event)) {
    w.key("key_frame_needed");
    w.boolean(true);
  } else if (const auto* b = std::get_if<HostEvent::Bitrate>(&e.event)) {
    w.key("bitrate");
    w.u64(b->kbps);
  }
  w.end_object();
  return out;
}

// What the commands and the permission check share.
struct Peer {
  // Shared through shared_ptr by the permission callback, the commands, the frame timer and
  // wind_down.
  Options options;
  std::mutex mu;
  std::map<std::string, std::string> denied;  // device -> reason; under mu
  std::shared_ptr<screen::host::Host> host;
  std::shared_ptr<base::sync::Queue<screen::host::HostEvent>> events;
  std::atomic<std::uint64_t> seq{0};
  bool stopping = false;

  // A deny wins over the allow list: a denied device fails with its deny reason, a listed one
  // yields its person, and any other fails with not_member. It locks mu because the deny command
  // writes denied under the same mutex.
  base::Result<std::string> check(const std::string& device) {
    std::lock_guard lock(mu);
    if (auto d = denied.find(device); d != denied.end()) return base::fail(base::Error(d->second));
    if (auto a = options.allow.find(device); a != options.allow.end()) return a->second;
    return base::fail(base::Error("not_member"));
  }
  // The devices given to relay registration: the allow list minus those denied, in device order.
  std::vector<std::string> allowed() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [device, person] : options.allow) {
      if (!denied.contains(device)) out.push_back(device);
    }
    return out;
  }
  void frame(bool key, std::size_t size) {
    // fetch_add returns the old value, so the first frame is 1 and the seq command reports the
    // last frame sent. The timer and the frame command draw from this one counter, so their
    // numbers do not repeat.
    const std::uint64_t s = seq.fetch_add(1) + 1;
    const std::uint64_t t = now_us();
    // Header and payload carry the same s and t, which is what lets a viewer's payload_intact
    // accept the frame.
    screen::host::broadcast_frame(*host, {s, t, key, 640, 360}, synthetic_payload(s, t, size));
  }
};

// Prints each host event until receive yields none.
asio::awaitable<void> drain_events(screen::host::HostEvents events) {
  while (auto e = co_await events.receive()) say(event_line(*e));
}

asio::awaitable<void> feed_frames(std::shared_ptr<Peer> p) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // 1/fps seconds as a steady_clock duration; 30 fps gives about 33.3 ms.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / p->options.fps));
  auto next = std::chrono::steady_clock::now();
  // n starts at 0, so the first frame is a key frame. With key_every 30, keys fall at n = 0, 30,
  // 60 and so on.
  for (std::uint64_t n = 0; !p->stopping; ++n) {
    p->frame(n % p->options.key_every == 0, p->options.size);
    // Deadlines advance from the start time, not from each wake-up, so a late wake-up does not
    // slow the average rate.
    next += period;
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Lets every task of the host end while the loop still runs, so the program exits clean.
asio::awaitable<void> wind_down(std::shared_ptr<Peer> p) {
  using namespace asio::experimental::awaitable_operators;
  // Set before anything else, so the frame loop and later commands stop even when there is no
  // host.
  p->stopping = true;
  if (!p->host) co_return;
  auto endpoint = p->host->endpoint;
  // Drops the Peer's reference to the host and keeps only its endpoint to wait on.
  p->host.reset();
  asio::steady_timer limit(co_await asio::this_coro::executor, 2s);
  // Whichever finishes first: the endpoint going idle or two seconds passing. A stuck endpoint
  // delays the end by about two seconds at most.
  co_await (endpoint->wait_idle() || limit.async_wait(asio::use_awaitable));
  endpoint.reset();
  p->events->close();
}

// Runs one input line. The first word picks the action and the rest is read per verb. Once
// stopping is set, lines are ignored, because the host may already be reset.
asio::awaitable<void> command(std::shared_ptr<Peer> p, std::string line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (p->stopping || verb.empty()) co_return;
  if (verb == "viewers") {
    std::string out = R"({"viewers":[)";
    const auto rows = screen::host::viewers(*p->host);
    // Joins the rows with commas into a single JSON array line.
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + json::serialize(rows[i]);
    say(out + "]}");
  } else if (verb == "relays") {
    std::string out = R"({"relays":[)";
    const auto rows = screen::host::relay_status(*p->host);
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + screen::relay::status_json(rows[i]);
    say(out + "]}");
  } else if (verb == "recheck") {
    screen::host::recheck_viewers(*p->host);
  } else if (verb == "deny") {
    std::string device, reason;
    in >> device;
    // The rest of the line, spaces included, is the reason. An empty reason becomes not_member,
    // the same text an unlisted device gets.
    std::getline(in >> std::ws, reason);
    std::lock_guard lock(p->mu);
    p->denied[device] = reason.empty() ? "not_member" : reason;
  } else if (verb == "seq") {
    say(R"({"seq":)" + std::to_string(p->seq.load()) + "}");
  } else if (verb == "frame") {
    int key = 0;
    std::size_t size = 0;
    in >> key >> size;
    p->frame(key != 0, size);
  } else if (verb == "end") {
    // The ended line is printed only after end_share completes.
    co_await screen::host::end_share(*p->host);
    say(R"({"ended":true})");
  } else if (verb == "quit") {
    co_await wind_down(p);
  } else {
    std::cerr << "screen-peer: unknown command " << verb << "\n";
  }
}

}  // namespace
}  // namespace host_mode

// Parses, reads the identity, starts the host with Peer::check as the permission callback and
// prints the ready line before running the loop. Returns 2 on bad arguments and 1 when the
// identity or the start fails.
int run_host(int argc, char** argv) {
  using namespace host_mode;
  auto peer = std::make_shared<Peer>();
  if (auto bad = parse(argc, argv, peer->options)) return usage(*bad);
  const Options& o = peer->options;
  auto id = read_identity(o.identity);
  if (!id) {
    std::cerr << "screen-peer: " << id.error().display() << "\n";
    return 1;
  }

  asio::io_context io;
  auto config = screen::host::default_config(o.share, o.token, o.name);
  if (o.bind) config.bind = *o.bind;
  if (o.limit) config.viewer_limit = *o.limit;
  auto started = screen::host::start(io.get_executor(), *id, std::move(config),
                                     [peer](const std::string& device) { return peer->check(device); });
  if (!started) {
    std::cerr << "screen-peer: " << started.error().display() << "\n";
    return 1;
  }
  peer->host = std::move(started->host);
  peer->events = peer->host->record->events;
  asio::co_spawn(io, drain_events(std::move(started->events)), asio::detached);

  const std::uint16_t port = screen::host::port(*peer->host);
  std::string ready = R"({"ready":{"port":)" + std::to_string(port) + R"(,"addrs":[)";
  const auto addrs = screen::host::local_addrs(port);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    ready += i ? "," : "";
    json::append_string(ready, screen::host::remote_text(addrs[i]));
  }
  say(ready + "]}}");

  // Posted, so registration runs on the loop after io.run starts, which is after the ready line is
  // out.
  asio::post(io, [peer] {
    if (peer->options.register_relay) {
      screen::host::register_relay(*peer->host, screen::internet_config(), [peer] { return peer->allowed(); });
    }
  });
  if (o.fps > 0) asio::co_spawn(io, feed_frames(peer), asio::detached);

  // Commands run one after another on the loop, in the order they were read.
  Commands commands;
  // The reader thread starts only after the ready line. The Commands destructor joins it after
  // io.run returns.
  commands.start();
  asio::co_spawn(io, [](std::shared_ptr<Peer> p, std::shared_ptr<base::sync::Channel<std::string>> c)
                     -> asio::awaitable<void> {
    while (auto line = co_await c->async_receive()) co_await command(p, std::move(*line));
    // End of input or quit closes the channel. After an explicit quit, this second wind_down
    // returns at once because the host is already reset.
    co_await wind_down(p);
  }(peer, commands.lines), asio::detached);
  // io.run returns once no work is left on the loop.
  io.run();
  return 0;
}

}  // namespace screen_peer
