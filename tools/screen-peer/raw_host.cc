// screen-peer raw-host: a screen host of its own making, for tests of what runs above the
// viewer session. Its control frames are literal JSON with a length prefix of its own and its
// packets carry a media header of its own, so that a fault of the shared codecs shows.
#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "net/mux/mux.h"
#include "net/transport/transport.h"
#include "screen/relay/timings.h"
#include "screen/settings/internet_config.h"
#include "tools/screen-peer/peer.h"

namespace screen_peer {
// Each mode in a namespace of its own: the program is compiled as one unit.
namespace raw_mode {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;
using Frames = base::sync::Channel<base::Bytes>;

constexpr std::string_view kAlpn = "vokra-screen/1";
// Queued as the first frame on an admitted viewer's control stream before its writer task is
// started, so it always precedes any pong or command frame.
constexpr std::string_view kWelcome = R"({"op":"welcome","name":"raw","view_only":true,"kbps":3000})";
// The answer to a hello while a viewer is already held or the host is stopping; see refuse.
constexpr std::string_view kFull = R"({"op":"denied","reason":"full"})";

// Prefixes the JSON with its length as four big-endian bytes: kFull, 31 bytes long, becomes 00 00
// 00 1F followed by its 31 bytes.
base::Bytes literal_frame(std::string_view json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  base::Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// The body of the next frame; nothing at the end of the stream or on any error.
asio::awaitable<std::optional<std::string>> read_literal(quic::RecvStream& in) {
  std::array<std::uint8_t, 4> len{};
  auto n = co_await in.read_exact(len);
  // A short read of the prefix, as at the end of the stream, counts as no frame.
  if (!n || *n != len.size()) co_return std::nullopt;
  // Rebuilds the big-endian length; 00 00 01 02 gives a 258-byte body, allocated before any of it
  // has arrived.
  std::string body((std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3],
                   '\0');
  auto m = co_await in.read_exact({reinterpret_cast<std::uint8_t*>(body.data()), body.size()});
  // A body cut short ends the frames just as an error does.
  if (!m || *m != body.size()) co_return std::nullopt;
  co_return body;
}

// seq u64 | capture u64 | key u8 | width u32 | height u32, big-endian, then the payload.
base::Bytes literal_packet(std::uint64_t seq, bool key, std::size_t size) {
  // The capture time is read once and used both in the header and for the payload, so the two
  // agree.
  const std::uint64_t t = now_us();
  base::Bytes out;
  // Eight bytes per u64, most significant first, using shifts of 56, 48, …, 0.
  for (int i = 56; i >= 0; i -= 8) out.push_back(static_cast<std::uint8_t>(seq >> i));
  for (int i = 56; i >= 0; i -= 8) out.push_back(static_cast<std::uint8_t>(t >> i));
  out.push_back(key ? 1 : 0);
  // Width and height are always 640 and 360, four bytes each, so the header is 8+8+1+4+4 = 25
  // bytes before the payload.
  for (const std::uint32_t d : {640u, 360u}) {
    for (int i = 24; i >= 0; i -= 8) out.push_back(static_cast<std::uint8_t>(d >> i));
  }
  const auto payload = synthetic_payload(seq, t, size);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The decimal digits after `"t":` in a ping's text.
std::string ping_time(const std::string& ping) {
  const auto at = ping.find(R"("t":)");
  if (at == std::string::npos) return "0";
  // Takes the run of digits after the four characters of `"t":`; for `{"op":"ping","t":1234}` that
  // is "1234". If nothing follows the digits, find gives npos and substr keeps the rest of the
  // string.
  const auto digits = ping.substr(at + 4, ping.find_first_not_of("0123456789", at + 4) - (at + 4));
  // A missing key or no digits, as with `"t":null`, both echo 0, so the pong stays valid JSON.
  return digits.empty() ? "0" : digits;
}

// The channel exists from construction, so frames can be queued before write_frames takes the
// stream's send side.
struct Viewer {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<Frames> frames = std::make_shared<Frames>();  // to its control stream
};

// State shared by every serve task, the command loop and wind_down, all running on the one
// io_context that run_raw_host runs.
struct RawHost {
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<Viewer> viewer;  // the welcomed one, while connected
  // Numbers packets from 1; only the frame command raises it.
  std::uint64_t seq = 0;
  // Set by the silent command; it stops pongs but not the other frames.
  bool silent = false;
  // Set by wind_down so that a hello arriving while quitting is refused.
  bool stopping = false;
};

// The only writer of a control stream: frames go out whole and in order.
asio::awaitable<void> write_frames(std::shared_ptr<Frames> frames, quic::SendStream out) {
  while (auto f = co_await frames->async_receive()) {
    if (!co_await out.write(*f)) break;
  }
  // Reached after a failed write as well, so the channel does not stay open with no reader.
  frames->close();
}

asio::awaitable<void> refuse(std::shared_ptr<quic::Connection> conn, quic::SendStream out) {
  auto frame = literal_frame(kFull);
  (void)co_await out.write(frame);
  // The pause gives the denied frame time to reach the viewer before the close with code 1.
  co_await screen::relay::sleep_for(200ms);
  conn->close(1, "denied");
}

asio::awaitable<void> serve(std::shared_ptr<RawHost> h, quic::Incoming in) {
  auto c = co_await in.accept();
  // A failed handshake, or a connection that opens no bidirectional stream, just ends this task.
  if (!c) co_return;
  auto conn = *c;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return;
  // The first frame is the hello; its text is not checked, only echoed inside the joined line.
  auto hello = co_await read_literal(bi->recv);
  if (!hello) {
    conn->close(0, "bye");
    co_return;
  }
  // Only one viewer at a time. The check comes after the hello, so a refused peer still has to
  // send one.
  if (h->viewer || h->stopping) {
    co_await refuse(conn, std::move(bi->send));
    co_return;
  }
  auto v = std::make_shared<Viewer>();
  v->conn = conn;
  // No await lies between the check and this assignment, so a second connection's check on the
  // same thread already sees it.
  h->viewer = v;
  v->frames->try_send(literal_frame(kWelcome));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, write_frames(v->frames, std::move(bi->send)), asio::detached);
  // The hello is inserted as it came, so this line is valid JSON only if the hello was.
  say(R"({"joined":)" + *hello + "}");
  while (auto f = co_await read_literal(bi->recv)) {
    // Any frame without `"op":"ping"` is printed; a bye also ends the loop.
    if (f->find(R"("op":"ping")") == std::string::npos) {
      say(text_line("got", *f));
      if (f->find(R"("op":"bye")") != std::string::npos) break;
    } else if (!h->silent) {
      // The pong echoes the ping's t and adds the host's own clock as s.
      v->frames->try_send(literal_frame(R"({"op":"pong","t":)" + ping_time(*f) + R"(,"s":)" +
                                        std::to_string(now_us()) + "}"));
    }
  }
  // Closing the channel lets write_frames end.
  v->frames->close();
  conn->close(0, "bye");
  const auto info = co_await conn->closed();
  say(text_line("left", info.error().display()));
  // Cleared only while this task's viewer is still the one held, since wind_down may already have
  // reset it.
  if (h->viewer == v) h->viewer.reset();
}

asio::awaitable<void> accept_loop(std::shared_ptr<RawHost> h) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto in = co_await h->endpoint->accept();
    // Stops once the endpoint yields no more incoming connections.
    if (!in) break;
    // Each connection gets its own task, so a slow hello does not hold up the next.
    asio::co_spawn(ex, serve(h, std::move(*in)), asio::detached);
  }
}

// Each packet goes on its own unidirectional stream, finished after the write; a failed open or
// write drops that packet without a message.
asio::awaitable<void> send_packet(std::shared_ptr<quic::Connection> conn, base::Bytes bytes) {
  auto s = co_await conn->open_uni();
  if (!s) co_return;
  if (co_await s->write(bytes)) (void)co_await s->finish();
}

void command(RawHost& h, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  const auto v = h.viewer;
  // A blank line is ignored, even with no viewer.
  if (verb.empty()) return;
  if (!v) {
    std::cerr << "screen-peer: no viewer for " << verb << "\n";
  } else if (verb == "paused") {
    std::string on;
    in >> on;
    v->frames->try_send(literal_frame(on == "on" ? R"({"op":"paused","on":true})" : R"({"op":"paused","on":false})"));
  } else if (verb == "ended") {
    v->frames->try_send(literal_frame(R"({"op":"ended"})"));
  } else if (verb == "frame") {
    // `frame KEY SIZE`: `frame 1 4000` sends key packet seq+1 with a 4000-byte payload; a missing
    // number stays 0.
    int key = 0;
    std::size_t size = 0;
    in >> key >> size;
    // One stream each, opened in the order asked, as the real host does.
    asio::co_spawn(h.mux->get_executor(), send_packet(v->conn, literal_packet(++h.seq, key != 0, size)),
                   asio::detached);
  } else if (verb == "close") {
    // `close CODE REASON…`: the rest of the line, with leading spaces dropped, is the reason.
    std::uint64_t code = 0;
    std::string reason;
    in >> code;
    std::getline(in >> std::ws, reason);
    v->conn->close(code, reason);
  } else if (verb == "silent") {
    h.silent = true;
    v->conn->go_silent();
  } else {
    std::cerr << "screen-peer: unknown command " << verb << "\n";
  }
}

asio::awaitable<void> wind_down(std::shared_ptr<RawHost> h) {
  using namespace asio::experimental::awaitable_operators;
  // Set first, so that hellos arriving during the waits below are refused.
  h->stopping = true;
  if (h->viewer) h->viewer->conn->close(0, "bye");
  h->viewer.reset();
  // Moved out so that the host no longer holds it; it goes when this coroutine ends.
  auto endpoint = std::move(h->endpoint);
  endpoint->close(0, "");
  (void)co_await (endpoint->wait_idle() || screen::relay::sleep_for(2s));
  h->mux.reset();
}

}  // namespace
}  // namespace raw_mode

int run_raw_host(int argc, char** argv) {
  using namespace raw_mode;
  std::string identity_file;
  // Without --bind, any IPv4 address and a port the system picks.
  udp::endpoint bind(asio::ip::address_v4::any(), 0);
  // Options come in pairs starting at argv[2], after the program and the mode word; an option
  // without a value is a usage error.
  for (int i = 2; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(a + " without a value");
    if (a == "--identity") {
      identity_file = argv[i + 1];
    } else if (a == "--bind") {
      auto b = screen::parse_addrs({argv[i + 1]});
      if (b.empty()) return usage(std::string("bad address ") + argv[i + 1]);
      bind = b[0];
    } else {
      return usage("unknown option " + a);
    }
  }
  if (identity_file.empty()) return usage("--identity is needed");
  auto id = read_identity(identity_file);
  if (!id) {
    std::cerr << "screen-peer: " << id.error().display() << "\n";
    return 1;
  }

  asio::io_context io;
  auto h = std::make_shared<RawHost>();
  auto mux = mux::Mux::bind(io.get_executor(), bind);
  auto server = transport::server_config(*id, kAlpn, {1s}, {5s}, {8, 65536, 1 << 20});
  // On failure the mux's error is reported ahead of the server config's.
  auto endpoint = mux && server ? transport::make_endpoint(*mux, std::move(*server))
                                : base::Result<std::shared_ptr<quic::Endpoint>>(
                                      base::fail(!mux ? mux.error() : server.error()));
  if (!endpoint) {
    std::cerr << "screen-peer: " << endpoint.error().display() << "\n";
    return 1;
  }
  // The host holds the only handles, so that quitting lets them go.
  h->mux = std::move(*mux);
  h->endpoint = std::move(*endpoint);
  // Printed first so that a driver can learn the port, which the system chose when the bind used
  // port 0.
  say(R"({"ready":{"port":)" + std::to_string(h->mux->local_endpoint().port()) + "}}");
  asio::co_spawn(io, accept_loop(h), asio::detached);

  Commands commands;
  commands.start();
  asio::co_spawn(io, [](std::shared_ptr<RawHost> h, std::shared_ptr<base::sync::Channel<std::string>> lines)
                     -> asio::awaitable<void> {
    // Commands run one at a time on the io_context; quit or the end of the input both lead to
    // wind_down.
    while (auto line = co_await lines->async_receive()) {
      if (*line == "quit") break;
      command(*h, *line);
    }
    co_await wind_down(h);
  }(h, commands.lines), asio::detached);
  // Returns once every task has ended and the handles are gone.
  io.run();
  return 0;
}

}  // namespace screen_peer
