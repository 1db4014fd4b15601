// screen-peer view: a viewer over view::connect, whose packets are checked and counted.
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/writer.h"
#include "core/client/client.h"
#include "core/client/messaging/reading.h"
#include "core/client/publications/calls.h"
#include "net/internet/internet.h"
#include "screen/relay/timings.h"
#include "screen/settings/internet_config.h"
#include "screen/settings/view_request.h"
#include "screen/view/link.h"
#include "tools/screen-peer/counts.h"
#include "tools/screen-peer/peer.h"

namespace screen_peer {
// Each mode in a namespace of its own: the program is compiled as one unit.
namespace view_mode {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using screen::view::LinkEvent;
using screen::view::ViewError;
using screen::wire::ViewerMsg;

struct ViewOptions {
  std::string identity;
  screen::ViewRequest request = screen::relay_request({}, "", "", "");
  // A stopped device's space folder and a share message in it, in place of the request's
  // identity, device, share, token and addresses.
  std::string space, msg;
  bool bad_token = false;
  bool frames = false;  // a line per packet; real pictures, so nothing is checked
  std::string dump;     // each packet's payload appended
};

std::optional<std::string> parse(int argc, char** argv, ViewOptions& o) {
  auto& r = o.request;
  r.app = "0.5.3";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bad-token" || a == "--frames") {
      (a == "--frames" ? o.frames : o.bad_token) = true;
      continue;
    }
    if (i + 1 >= argc) return a + " without a value";
    const std::string v = argv[++i];
    try {
      if (a == "--identity") {
        o.identity = v;
      } else if (a == "--device") {
        r.device = v;
      } else if (a == "--share") {
        r.share = v;
      } else if (a == "--token") {
        r.token = v;
      } else if (a == "--addr") {
        auto addr = screen::parse_addrs({v});
        if (addr.empty()) return "bad address " + v;
        r.addrs.push_back(addr[0]);
      } else if (a == "--relay-delay") {
        r.relay_delay = std::chrono::milliseconds(std::stoull(v));
      } else if (a == "--app") {
        r.app = v;
      } else if (a == "--space") {
        o.space = v;
      } else if (a == "--msg") {
        o.msg = v;
      } else if (a == "--dump") {
        o.dump = v;
      } else {
        return "unknown option " + a;
      }
    } catch (const std::exception&) {
      return "bad value for " + a;
    }
  }
  if (!o.space.empty() || !o.msg.empty()) {
    if (o.space.empty() || o.msg.empty()) return "--space and --msg go together";
    return std::nullopt;
  }
  if (o.identity.empty() || r.device.empty() || r.share.empty()) return "--identity, --device and --share are needed";
  return std::nullopt;
}

// The share of message `o.msg` as the device of `o.space` knows it: its identity, and the
// record once the sharer's device is known to have posted it.
base::Result<identity::Identity> from_space(ViewOptions& o) {
  auto c = client::open({std::filesystem::path(o.space), "screen-peer", "linux", "screen-peer"});
  if (!c) return base::fail(std::move(c).error());
  auto row = client::message_by_id(**c, o.msg);
  if (!row) return base::fail(std::move(row).error());
  if (!*row || !(*row)->screen) return base::fail(base::Error(std::string(client::kErrNotScreen)));
  auto share = client::check_screen_peer(**c, o.msg, (*row)->screen->device);
  if (!share) return base::fail(std::move(share).error());
  auto& r = o.request;
  r.device = share->device;
  r.share = share->id;
  r.token = share->token;
  r.addrs = screen::parse_addrs(share->addrs);
  return ::identity::identity_from_pkcs8((*c)->pkcs8().span());
}

// One character of the token changed, so that the host refuses it.
void alter(std::string& token) {
  if (token.empty()) {
    token = "AAAA";
    return;
  }
  token[0] = token[0] == 'A' ? 'B' : 'A';
}

std::string frame_line(const screen::wire::Packet& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("frame");
  w.begin_object();
  w.key("seq");
  w.u64(p.header.seq);
  w.key("w");
  w.u64(p.header.width);
  w.key("h");
  w.u64(p.header.height);
  w.key("key");
  w.u64(p.header.key ? 1 : 0);
  w.end_object();
  w.end_object();
  return out;
}

std::string failure_line(const ViewError& e) {
  if (const auto* f = std::get_if<ViewError::Failed>(&e.why)) return text_line("failed", f->text);
  if (const auto* d = std::get_if<ViewError::Denied>(&e.why)) return text_line("denied", d->reason);
  return R"({"wrong_peer":true})";
}

std::string connected_line(const screen::view::ViewLink& link) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("connected");
  w.begin_object();
  w.key("route");
  w.string(link.route);
  w.key("remote");
  w.string(internet::endpoint_text(link.remote));
  w.key("name");
  w.string(link.name);
  w.key("kbps");
  w.u64(link.kbps);
  w.end_object();
  w.end_object();
  return out;
}

struct Viewer {
  bool frames = false;
  std::unique_ptr<std::ofstream> dump;
  std::optional<screen::view::ViewLink> link;  // gone after release
  bool link_over = false;                      // its events have all been taken
  bool stopping = false;
  Counts counts;
  // Kept past the link's release, so that quitting can still close them.
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Endpoint> endpoint;
};

void show(Viewer& v, const LinkEvent& e) {
  if (const auto* p = std::get_if<LinkEvent::Packet>(&e.what)) {
    if (v.dump) {
      v.dump->write(reinterpret_cast<const char*>(p->packet.payload.data()),
                    static_cast<std::streamsize>(p->packet.payload.size()));
      v.dump->flush();
    }
    if (v.frames) {
      say(frame_line(p->packet));
    } else {
      v.counts.add(p->packet);
    }
  } else if (const auto* paused = std::get_if<LinkEvent::Paused>(&e.what)) {
    say(paused->on ? R"({"paused":true})" : R"({"paused":false})");
  } else if (std::holds_alternative<LinkEvent::Ended>(e.what)) {
    say(R"({"ended":true})");
  } else if (const auto* c = std::get_if<LinkEvent::Closed>(&e.what)) {
    say(text_line("closed", c->reason));
  }
}

std::optional<ViewerMsg> report_of(std::istringstream& in) {
  ViewerMsg::Report r;
  std::string lat;
  if (!(in >> r.seq >> lat >> r.queue >> r.fps)) return std::nullopt;
  if (lat != "null") {
    try {
      r.lat_ms = std::stod(lat);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return ViewerMsg{r};
}

// False for quit.
bool command(Viewer& v, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "quit") return false;
  if (verb == "report") {
    auto r = report_of(in);
    if (!r) {
      std::cerr << "screen-peer: report SEQ LAT|null QUEUE FPS\n";
    } else if (v.link) {
      v.link->send(std::move(*r));
    }
  } else if (verb == "key" || verb == "bye") {
    ViewerMsg m = verb == "key" ? ViewerMsg{ViewerMsg::Key{}} : ViewerMsg{ViewerMsg::Bye{}};
    if (v.link) v.link->send(std::move(m));
  } else if (verb == "release") {
    v.link.reset();
  } else if (verb == "offset") {
    const std::int64_t off = v.link ? v.link->offset() : screen::view::kNoOffset;
    say(off == screen::view::kNoOffset ? R"({"offset":null})" : R"({"offset":)" + std::to_string(off) + "}");
  } else if (!verb.empty()) {
    std::cerr << "screen-peer: unknown command " << verb << "\n";
  }
  return true;
}

// Link events and commands in one loop, so that a command never lets the link go while its
// events are awaited. Both waits run at once and the first to end cancels the other; one that
// ended before its cancellation still hands over what it took, so no event or line is lost.
asio::awaitable<void> serve(std::shared_ptr<Viewer> v, std::shared_ptr<base::sync::Channel<std::string>> lines) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<std::string> line;
    if (v->link && !v->link_over) {
      auto [order, event_error, event, line_error, got] =
          co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, v->link->recv(), asio::deferred),
                                                           asio::co_spawn(ex, lines->async_receive(), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!event_error && event) {
        show(*v, *event);
      } else if (!event_error) {
        v->link_over = true;
        if (!v->frames) say(v->counts.line());
      }
      if (line_error) continue;
      line = std::move(got);
    } else {
      line = co_await lines->async_receive();
    }
    if (!line || !command(*v, *line)) break;
  }
}

asio::awaitable<void> count_every_second(std::shared_ptr<Viewer> v) {
  for (;;) {
    co_await screen::relay::sleep_for(1s);
    if (v->stopping) break;
    if (v->link && !v->link_over && !v->frames) say(v->counts.line());
  }
}

// The link goes (its control stream finished), the host gets a moment to close, then whatever
// is left is closed, so that every task ends and the loop runs out.
asio::awaitable<void> wind_down(std::shared_ptr<Viewer> v) {
  using namespace asio::experimental::awaitable_operators;
  v->stopping = true;
  v->link.reset();
  if (v->conn) {
    auto conn = std::move(v->conn);
    (void)co_await (conn->closed() || screen::relay::sleep_for(1s));
    conn->close(0, "");
  }
  if (v->endpoint) {
    auto endpoint = std::move(v->endpoint);
    endpoint->close(0, "");
    (void)co_await (endpoint->wait_idle() || screen::relay::sleep_for(2s));
  }
}

asio::awaitable<void> view(ViewOptions o, identity::Identity id, Commands& commands, int& exit_code) {
  auto ex = co_await asio::this_coro::executor;
  o.request.internet = screen::internet_config();
  auto link = co_await screen::view::connect(ex, std::move(id), std::move(o.request));
  if (!link) {
    say(failure_line(link.error()));
    exit_code = 1;
    co_return;
  }
  say(connected_line(*link));
  auto v = std::make_shared<Viewer>();
  v->frames = o.frames;
  if (!o.dump.empty()) v->dump = std::make_unique<std::ofstream>(o.dump, std::ios::binary | std::ios::app);
  v->conn = link->conn;
  v->endpoint = link->endpoint;
  v->link.emplace(std::move(*link));
  commands.start();
  asio::co_spawn(ex, count_every_second(v), asio::detached);
  co_await serve(v, commands.lines);
  co_await wind_down(v);
}

}  // namespace
}  // namespace view_mode

int run_view(int argc, char** argv) {
  using namespace view_mode;
  ViewOptions o;
  if (auto bad = parse(argc, argv, o)) return usage(*bad);
  auto id = o.space.empty() ? read_identity(o.identity) : from_space(o);
  if (o.bad_token) alter(o.request.token);
  if (!id) {
    std::cerr << "screen-peer: " << id.error().display() << "\n";
    return 1;
  }
  int exit_code = 0;
  Commands commands;
  asio::io_context io;
  asio::co_spawn(io, view(std::move(o), std::move(*id), commands, exit_code), asio::detached);
  io.run();
  return exit_code;
}

}  // namespace screen_peer
