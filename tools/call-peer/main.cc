// call-peer: a call node for tests, driven through standard input and output.
//
//   call-peer --identity F --call ID --token B64 [--announce A,B] [--bind ADDR]
//             [--max-peers N] [--admit HEX=NAME]... [--register]
//
// Starts a call node with the internet settings of the environment. Its admission check names
// NAME for an admitted device and refuses any other with "not_member"; --register registers
// at the relays with the admitted devices. Prints {"ready":{"device":HEX,"addrs":[…]}}, then
// one line per node event except media, which is summed once a second as
// {"media":{"ID":{"audio":N,"video0":N,"video1":N,"bad":B}}} (totals; B counts payloads that
// are not the synthetic one of their sequence).
//
// Commands, one a line: join DEVICE ADDR,ADDR (prints {"join":"ok"} or {"join":DISPLAY}) |
// audio N MS | video TRACK N FPS KEY_EVERY BYTES | state MIC CAM HAND|- SCREEN | key ID TRACK |
// stats | relays | tick | refuse DEVICE REASON (the check now refuses it) | leave (prints
// {"left_ms":T}) | drop (lets the node go without a word) | quit. The end of input is quit.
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
#include "call/node/dial.h"
#include "call/node/node.h"
#include "call/node/ops.h"
#include "screen/relay/registration.h"
#include "screen/settings/internet_config.h"
#include "tools/screen-peer/peer.h"

namespace {

namespace asio = boost::asio;
namespace node = call::node;
using namespace std::chrono_literals;
using screen_peer::say;

// Parsed command line; announce, bind and max_peers stay empty unless given, so the values from
// default_config remain.
struct Options {
  std::string identity, call;
  base::Bytes token;
  std::optional<std::vector<std::string>> announce;
  std::optional<asio::ip::udp::endpoint> bind;
  std::optional<std::uint64_t> max_peers;
  std::map<std::string, std::string> admit;  // device -> name
  bool register_relay = false;
};

// Exit code 2 marks a usage error, apart from 1 for a bad identity or a failed start.
int usage(const std::string& why) {
  std::cerr << "call-peer: " << why << "\n"
            << "usage: call-peer --identity F --call ID --token B64 [--announce A,B] [--bind ADDR] "
               "[--max-peers N] [--admit HEX=NAME]... [--register]\n";
  return 2;
}

// Empty pieces are dropped: "a,,b," gives two entries and an empty text gives none.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, sep)) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// Returns the reason on failure and nullopt on success. Every option but --register takes the next
// argument as its value; a repeated option overwrites, except --admit, which adds one device per
// use and keeps the last name for a repeated device.
std::optional<std::string> parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--register") {
      o.register_relay = true;
      continue;
    }
    if (i + 1 >= argc) return a + " without a value";
    const std::string v = argv[++i];
    // std::stoull throws on non-numeric input; the catch turns any exception into a usage message.
    try {
      if (a == "--identity") {
        o.identity = v;
      } else if (a == "--call") {
        o.call = v;
      } else if (a == "--token") {
        auto t = base::base64_decode(v, base::Base64::standard);
        if (!t) return "bad token";
        o.token = std::move(*t);
      } else if (a == "--announce") {
        o.announce = split(v, ',');
      } else if (a == "--bind") {
        // Only the first parsed address is kept.
        auto b = screen::parse_addrs({v});
        if (b.empty()) return "bad address " + v;
        o.bind = b[0];
      } else if (a == "--max-peers") {
        o.max_peers = std::stoull(v);
      } else if (a == "--admit") {
        const auto eq = v.find('=');
        if (eq == std::string::npos) return "--admit HEX=NAME";
        o.admit[v.substr(0, eq)] = v.substr(eq + 1);
      } else {
        return "unknown option " + a;
      }
    } catch (const std::exception&) {
      return "bad value for " + a;
    }
  }
  if (o.identity.empty() || o.call.empty()) return "--identity and --call are needed";
  return std::nullopt;
}

// Totals for one peer: video[0] counts track 0 and video[1] every other track. Equality lets
// report_media skip seconds with no change.
struct Counts {
  std::uint64_t audio = 0;
  std::array<std::uint64_t, 2> video{};
  std::uint64_t bad = 0;
  bool operator==(const Counts&) const = default;
};

// State shared by the event reader, the media reporter, the commands and the node's admission
// callback. mu guards refused and media; node is reset to let the node go, while core stays a weak
// reference used to see when it has really ended.
struct Peer {
  Options options;
  std::shared_ptr<node::CallNode> node;
  std::weak_ptr<node::NodeCore> core;
  std::shared_ptr<node::EventQueue> events;  // closed at the end, so its reader ends
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> seq{0};

  std::mutex mu;
  std::map<std::string, std::string> refused;  // device -> reason
  std::map<std::uint16_t, Counts> media;

  // A refusal set by the refuse command wins over admission, so an admitted device can be turned
  // away later; any other device gets not_member.
  base::Result<std::string> check(const std::string& device) {
    std::lock_guard lock(mu);
    if (auto r = refused.find(device); r != refused.end()) return base::fail(base::Error(r->second));
    if (auto a = options.admit.find(device); a != options.admit.end()) return a->second;
    return base::fail(base::Error("not_member"));
  }
  // The admitted devices minus refused ones, computed afresh each time relay registration asks.
  std::vector<std::string> allowed() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [device, name] : options.admit) {
      if (!refused.contains(device)) out.push_back(device);
    }
    return out;
  }
};

// Wraps body's fields as {"name":{...}} through the writer.
template <class F>
std::string object(std::string_view name, F body) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key(name);
  w.begin_object();
  body(w);
  w.end_object();
  w.end_object();
  return out;
}

void peer_fields(json::Writer& w, std::uint16_t id, const std::string& device, const std::string& name) {
  w.key("id");
  w.u64(id);
  w.key("device");
  w.string(device);
  w.key("name");
  w.string(name);
}

// An audio payload's first 8 bytes, read big-endian, give its sequence; video carries it in the
// header. payload_intact runs before locking, so mu is held only for the counter update.
void count_media(Peer& p, const node::NodeEvent& e) {
  if (const auto* a = std::get_if<node::Audio>(&e)) {
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < 8 && i < a->data.size(); ++i) seq = seq << 8 | a->data[i];
    const bool intact = screen_peer::payload_intact(seq, a->data);
    std::lock_guard lock(p.mu);
    auto& c = p.media[a->id];
    ++c.audio;
    c.bad += intact ? 0 : 1;
  } else if (const auto* v = std::get_if<node::Video>(&e)) {
    const bool intact = screen_peer::payload_intact(v->header.seq, v->data);
    std::lock_guard lock(p.mu);
    auto& c = p.media[v->id];
    // Any track other than 0 lands in video1.
    ++c.video[v->track == 0 ? 0 : 1];
    c.bad += intact ? 0 : 1;
  }
}

// Media events and any kind not listed give nullopt and print nothing; media shows only in the
// per-second totals.
std::optional<std::string> event_line(const node::NodeEvent& e) {
  if (const auto* j = std::get_if<node::Joined>(&e)) {
    return object("joined", [&](json::Writer& w) {
      peer_fields(w, j->id, j->device, j->name);
      w.key("path");
      w.string(j->path);
    });
  }
  if (const auto* l = std::get_if<node::Left>(&e)) {
    return object("left", [&](json::Writer& w) {
      peer_fields(w, l->id, l->device, l->name);
      w.key("reason");
      w.string(l->reason);
    });
  }
  if (const auto* s = std::get_if<node::State>(&e)) {
    // State is serialized by json::serialize and spliced in as raw JSON.
    return R"({"state":{"id":)" + std::to_string(s->id) + R"(,"state":)" + json::serialize(s->state) + "}}";
  }
  if (const auto* k = std::get_if<node::KeyNeeded>(&e)) return R"({"key_needed":)" + std::to_string(k->track) + "}";
  if (const auto* b = std::get_if<node::Bitrate>(&e)) return R"({"bitrate":)" + std::to_string(b->kbps) + "}";
  if (const auto* r = std::get_if<node::Rejected>(&e)) {
    return object("rejected", [&](json::Writer& w) {
      w.key("device");
      w.string(r->device);
      w.key("reason");
      w.string(r->reason);
    });
  }
  return std::nullopt;
}

// Runs until receive yields nothing, which happens once wind_down closes the queue.
asio::awaitable<void> drain_events(std::shared_ptr<Peer> p, node::NodeEvents events) {
  while (auto e = co_await events.receive()) {
    count_media(*p, *e);
    if (auto line = event_line(*e)) say(*line);
  }
}

// Copies the counts under the lock and prints outside it; a second with no change prints nothing.
// stopping is seen only after a tick, so the loop ends up to 1 s late.
asio::awaitable<void> report_media(std::shared_ptr<Peer> p) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::map<std::uint16_t, Counts> said;
  while (!p->stopping) {
    t.expires_after(1s);
    co_await t.async_wait(asio::use_awaitable);
    std::map<std::uint16_t, Counts> now;
    {
      std::lock_guard lock(p->mu);
      now = p->media;
    }
    if (now == said) continue;
    std::string out = R"({"media":{)";
    bool first = true;
    for (const auto& [id, c] : now) {
      // Example: peer 3 with 10 audio payloads gives
      // {"media":{"3":{"audio":10,"video0":0,"video1":0,"bad":0}}}.
      out += (first ? "\"" : ",\"") + std::to_string(id) + R"(":{"audio":)" + std::to_string(c.audio) +
             R"(,"video0":)" + std::to_string(c.video[0]) + R"(,"video1":)" + std::to_string(c.video[1]) +
             R"(,"bad":)" + std::to_string(c.bad) + "}";
      first = false;
    }
    say(out + "}}");
    said = std::move(now);
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Paced on an absolute schedule: next advances by every from the start, so a late wake-up shortens
// the next sleep and the average rate holds. Stops early once stopping is set or the node is
// dropped.
asio::awaitable<void> send_audio(std::shared_ptr<Peer> p, std::uint64_t n, std::chrono::milliseconds every) {
  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < n && !p->stopping && p->node; ++i) {
    // seq is shared with send_video, so audio and video draw from one sequence starting at 1.
    const std::uint64_t s = p->seq.fetch_add(1) + 1;
    // An 80-byte payload derived from the sequence and time, which the receiving side checks with
    // payload_intact.
    const auto packet = screen_peer::synthetic_payload(s, screen_peer::now_us(), 80);
    node::send_audio(*p->node, packet);
    next += every;
    co_await sleep_for(next - std::chrono::steady_clock::now());
  }
}

asio::awaitable<void> send_video(std::shared_ptr<Peer> p, std::uint8_t track, std::uint64_t n, double fps,
                                 std::uint64_t key_every, std::size_t bytes) {
  // fps is floored at 0.1, so the period is at most 10 s; 30 fps gives about 33.3 ms.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / std::max(fps, 0.1)));
  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < n && !p->stopping && p->node; ++i) {
    const std::uint64_t s = p->seq.fetch_add(1) + 1;
    const std::uint64_t t = screen_peer::now_us();
    // Frame i is key when i is a multiple of key_every, with 0 treated as 1 so every frame is key;
    // frame 0 is always key. Size is fixed at 640x360.
    const base::MediaHeader header{s, t, i % std::max<std::uint64_t>(key_every, 1) == 0, 640, 360};
    // Payloads are at least 20 bytes.
    node::send_video(*p->node, track, header, screen_peer::synthetic_payload(s, t, std::max<std::size_t>(bytes, 20)));
    next += period;
    co_await sleep_for(next - std::chrono::steady_clock::now());
  }
}

// Prints {"join":"ok"} or the error's display text under join.
asio::awaitable<void> join(std::shared_ptr<Peer> p, std::string device, std::string addrs) {
  auto parsed = screen::parse_addrs(split(addrs, ','));
  auto r = co_await node::join(*p->node, std::move(device), std::move(parsed));
  say(screen_peer::text_line("join", r ? "ok" : r.error().display()));
}

// Each row is written as a closed object, then its closing brace is popped so the raw state JSON
// can be appended before closing it again.
std::string stats_line(const node::CallNode& n) {
  std::string out = R"({"stats":[)";
  bool first = true;
  for (const auto& s : node::peer_stats(n)) {
    std::string row;
    json::Writer w(row);
    w.begin_object();
    peer_fields(w, s.id, s.device, s.name);
    w.key("path");
    w.string(s.path);
    w.key("rtt_ms");
    w.f64(s.rtt_ms);
    w.key("lost");
    w.u64(s.lost);
    w.key("sent");
    w.u64(s.sent);
    w.key("kbps");
    w.u64(s.kbps);
    w.end_object();
    row.pop_back();
    out += (first ? "" : ",") + row + R"(,"state":)" + json::serialize(s.state) + "}";
    first = false;
  }
  return out + "]}";
}

// Lets every task of the node end while the loop still runs, so the program exits clean.
asio::awaitable<void> wind_down(std::shared_ptr<Peer> p) {
  p->stopping = true;
  // Dropping the handle lets the node shut down; the weak core expiring shows every task holding
  // it has ended, waited for at most 3 s.
  p->node.reset();
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (!p->core.expired() && std::chrono::steady_clock::now() < end) co_await sleep_for(20ms);
  // Closed last so drain_events still prints the node's final events before it ends.
  if (p->events) p->events->close();
}

// Handles one input line. Nothing runs once stopping is set. Missing or malformed arguments leave
// the defaults shown: audio every 10 ms, video at 30 fps, key every 30, 1000 bytes.
asio::awaitable<void> command(std::shared_ptr<Peer> p, std::string line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (p->stopping || verb.empty()) co_return;
  if (verb == "quit") {
    co_await wind_down(p);
    co_return;
  }
  // After drop, every command but quit prints an error line.
  if (!p->node) {
    say(screen_peer::text_line("error", "no node"));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  if (verb == "join") {
    std::string device, addrs;
    in >> device >> addrs;
    // join and the senders run as their own tasks, so the next command is read at once; leave is
    // awaited here, so later commands wait for it.
    asio::co_spawn(ex, join(p, device, addrs), asio::detached);
  } else if (verb == "audio") {
    std::uint64_t n = 0, ms = 10;
    in >> n >> ms;
    asio::co_spawn(ex, send_audio(p, n, std::chrono::milliseconds(ms)), asio::detached);
  } else if (verb == "video") {
    unsigned track = 0;
    std::uint64_t n = 0, key_every = 30;
    double fps = 30;
    std::size_t bytes = 1000;
    in >> track >> n >> fps >> key_every >> bytes;
    asio::co_spawn(ex, send_video(p, static_cast<std::uint8_t>(track), n, fps, key_every, bytes), asio::detached);
  } else if (verb == "state") {
    int mic = 0, cam = 0, screen = 0;
    std::string hand;
    in >> mic >> cam >> hand >> screen;
    // Fields are mic, cam, hand and screen in that order; hand stays nullopt for "-".
    call::wire::PeerState s{mic != 0, cam != 0, std::nullopt, screen != 0};
    if (hand != "-" && !hand.empty()) s.hand = std::stoll(hand);
    node::set_state(*p->node, s);
  } else if (verb == "key") {
    unsigned id = 0, track = 0;
    in >> id >> track;
    node::request_key(*p->node, static_cast<std::uint16_t>(id), static_cast<std::uint8_t>(track));
  } else if (verb == "stats") {
    say(stats_line(*p->node));
  } else if (verb == "relays") {
    std::string out = R"({"relays":[)";
    const auto rows = node::relay_status(*p->node);
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + screen::relay::status_json(rows[i]);
    say(out + "]}");
  } else if (verb == "tick") {
    node::tick(*p->node);
  } else if (verb == "refuse") {
    std::string device, reason;
    in >> device;
    // The reason is the rest of the line, spaces included; an empty one becomes not_member.
    std::getline(in >> std::ws, reason);
    std::lock_guard lock(p->mu);
    p->refused[device] = reason.empty() ? "not_member" : reason;
  } else if (verb == "leave") {
    // Measures how long leaving took and prints it in milliseconds.
    const auto at = std::chrono::steady_clock::now();
    co_await node::leave(*p->node);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
    say(R"({"left_ms":)" + std::to_string(ms.count()) + "}");
  } else if (verb == "drop") {
    // Releases the node without leaving; tasks that test p->node see it null and stop.
    p->node.reset();
    say(R"({"dropped":true})");
  } else if (verb == "register") {
    // The callback captures the Peer, so later refuse commands change what it returns.
    node::register_relay(*p->node, [p] { return p->allowed(); });
  } else {
    std::cerr << "call-peer: unknown command " << verb << "\n";
  }
}

}  // namespace

// Exit 2 for usage, 1 for a bad identity or a failed start, otherwise 0 once the loop has no work
// left.
int main(int argc, char** argv) {
  auto peer = std::make_shared<Peer>();
  if (auto bad = parse(argc, argv, peer->options)) return usage(*bad);
  const Options& o = peer->options;
  auto id = screen_peer::read_identity(o.identity);
  if (!id) {
    std::cerr << "call-peer: " << id.error().display() << "\n";
    return 1;
  }

  asio::io_context io;
  // Relays, STUN and force_relay come from the environment's internet settings; command-line
  // options override only what they name.
  auto config = node::default_config(o.call, o.token);
  const auto internet = screen::internet_config();
  config.relays = internet.relays;
  config.stun = internet.stun;
  config.force_relay = internet.force_relay;
  config.app = "call-peer";
  config.announce = o.announce;
  if (o.bind) config.bind = *o.bind;
  if (o.max_peers) config.max_peers = *o.max_peers;
  // Admission reads Peer under its mutex, so refusals apply to later checks.
  auto started = node::start(io.get_executor(), *id, std::move(config),
                             [peer](const std::string& device) { return peer->check(device); });
  if (!started) {
    std::cerr << "call-peer: " << started.error().display() << "\n";
    return 1;
  }
  peer->node = std::move(started->node);
  // core and events are taken while the node is alive: wind_down needs the weak core to wait for
  // the end and the queue to close it.
  peer->core = peer->node->core();
  peer->events = peer->node->core()->events;
  asio::co_spawn(io, drain_events(peer, std::move(started->events)), asio::detached);
  asio::co_spawn(io, report_media(peer), asio::detached);

  // The ready line goes out before any command is read, giving a driver the device and addresses.
  std::string ready = R"({"ready":{"device":")" + peer->node->core()->device + R"(","addrs":[)";
  const auto& addrs = peer->node->addrs();
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    ready += i ? "," : "";
    json::append_string(ready, addrs[i]);
  }
  say(ready + "]}}");

  // Posted rather than run now, so registration happens once the loop is running.
  asio::post(io, [peer] {
    if (peer->options.register_relay) node::register_relay(*peer->node, [peer] { return peer->allowed(); });
  });

  // Commands run one after another on the loop, in the order they were read; what takes time
  // (joins, media) runs in tasks of its own.
  screen_peer::Commands commands;
  commands.start();
  // Each line is awaited fully before the next is taken; the end of input falls through to
  // wind_down, as quit does.
  asio::co_spawn(io, [](std::shared_ptr<Peer> p, std::shared_ptr<base::sync::Channel<std::string>> c)
                     -> asio::awaitable<void> {
    while (auto line = co_await c->async_receive()) co_await command(p, std::move(*line));
    co_await wind_down(p);
  }(peer, commands.lines), asio::detached);
  // run returns once every task has ended, which needs the queue closed and the media reporter to
  // see stopping.
  io.run();
  return 0;
}
