// How viewers leave, the end of a share, and the two admission races.
#include "screen/host/test_support.h"

namespace host_test {
namespace {

// Returns every log line holding text, in log order; the tests count the result to prove a line
// was logged exactly once.
std::vector<std::string> containing(const LogLines& log, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

// How one admitted viewer goes, and the departure text the host must log for it.
struct Leaving {
  std::string name;
  std::string text;
  // act runs after the welcome and gets the fixture so that it can change the permissions or the
  // host.
  std::function<asio::awaitable<void>(HostFixture&, RawViewer&)> act;
};

TEST(HostDeparture, EachWayOfLeavingHasItsText) {
  const std::vector<Leaving> cases{
      {"bye", "se fue", [](HostFixture&, RawViewer& v) -> asio::awaitable<void> {
         co_await v.write(R"({"op":"bye"})");
       }},
      {"silent", "sin noticias (tiempo agotado)", [](HostFixture&, RawViewer& v) -> asio::awaitable<void> {
         // Nothing ends this viewer but the host's idle timeout of 1500 ms set below, well inside
         // the 5000 ms the test waits for the Left event.
         v.conn->go_silent();
         co_return;
       }},
      {"permission withdrawn", "sin permiso", [](HostFixture& h, RawViewer& v) -> asio::awaitable<void> {
         h.perms.deny(v.device());
         // The host runs its permission check again; the now missing device makes it close the
         // connection with code 2 and reason "not_member".
         recheck_viewers(*h.host);
         const auto info = co_await v.closed();
         EXPECT_EQ(std::tuple(info.code, info.reason), std::tuple(2u, std::string("not_member")));
       }},
      {"closed by the viewer", "conexión cortada", [](HostFixture&, RawViewer& v) -> asio::awaitable<void> {
         v.conn->close(0, "");
         co_return;
       }},
  };
  // Each case gets its own log, io_context and host, so one case's events and log lines cannot
  // satisfy another's checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log("vokra_share::host");
    asio::io_context io;
    HostFixture h;
    auto config = test_config();
    config.idle_timeout = 1500ms;  // the silent viewer's wait
    ASSERT_TRUE(h.start(io, config));
    RawViewer v;
    h.perms.allow(v.device(), "Bea Ruiz");
    ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await v.greet(h.port(), "s1", token_text()));
      EXPECT_TRUE((co_await v.read()).starts_with(R"({"op":"welcome")"));
      co_await c.act(h, v);
      EXPECT_TRUE(co_await eventually([&] { return !h.of<HostEvent::Left>().empty(); }, 5000ms));
      EXPECT_TRUE(viewers(*h.host).empty());
      co_await h.finish();
    }));
    // Left carries id 1, the first admitted viewer, and the full person name; only the log
    // shortens it.
    EXPECT_EQ(h.of<HostEvent::Left>(), (std::vector<HostEvent::Left>{{1, v.device(), "Bea Ruiz"}}));
    const auto lines = containing(log, "pantalla: sale espectador #1 ");
    ASSERT_EQ(lines.size(), 1u);
    // The device is shortened to its first 8 hex digits and the person to the first word, so "Bea
    // Ruiz" is logged as "Bea…".
    EXPECT_NE(lines[0].find("(aparato " + v.device().substr(0, 8) + "…, persona Bea…): " + c.text + "; estuvo "),
              std::string::npos) << lines[0];
    // No report was sent, so latency is unknown and the frame rate is 0.
    EXPECT_NE(lines[0].find(", latencia ?, 0 fps, 0 fotogramas saltados, pérdidas QUIC "), std::string::npos)
        << lines[0];
    // With the hour-long tick no adaptation ran, so the last bitrate is the starting 3000 kbit/s.
    EXPECT_NE(lines[0].find(" paquetes, último 3000 kbit/s"), std::string::npos) << lines[0];
    // Only a withdrawn permission also logs an info line naming the reason.
    if (c.text == "sin permiso") { EXPECT_FALSE(containing(log, "info espectador 1 fuera: not_member").empty()); }
  }
}

TEST(HostDeparture, ReportsSetAndClearTheLatency) {
  asio::io_context io;
  HostFixture h;
  ASSERT_TRUE(h.start(io));
  RawViewer v;
  h.perms.allow(v.device(), "Bea");
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await v.greet(h.port(), "s1", token_text()));
    EXPECT_TRUE((co_await v.read()).starts_with(R"({"op":"welcome")"));
    auto listed = viewers(*h.host);
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].lat_ms, std::nullopt);
    co_await v.write(R"({"op":"report","seq":4,"lat_ms":12.5,"queue":0,"fps":29.5})");
    // The pong shows the host has read the control frames sent before the ping, including the
    // report, so the listing after it is current.
    co_await v.write(R"({"op":"ping","t":77})");
    EXPECT_TRUE((co_await v.read()).starts_with(R"({"op":"pong","t":77,"s":)"));
    listed = viewers(*h.host);
    EXPECT_EQ(listed[0].lat_ms, 12.5);
    EXPECT_EQ(listed[0].fps, 29.5);
    co_await v.write(R"({"op":"report","seq":5,"fps":30.0})");
    co_await v.write(R"({"op":"ping","t":78})");
    EXPECT_TRUE((co_await v.read()).starts_with(R"({"op":"pong","t":78,"s":)"));
    listed = viewers(*h.host);
    // A report without lat_ms clears the latency rather than keeping 12.5, while fps still
    // updates.
    EXPECT_EQ(listed[0].lat_ms, std::nullopt);
    EXPECT_EQ(listed[0].fps, 30.0);
    // remote is the address the host sees, which is the viewer endpoint's own local port.
    EXPECT_EQ(listed[0].remote, "127.0.0.1:" + std::to_string(v.endpoint->local_endpoint().port()));
    EXPECT_EQ(listed[0].kbps, 3000u);
    const std::string row = json::serialize(listed[0]);
    // The serialized row keeps this field order, with rtt_ms following kbps.
    EXPECT_TRUE(row.starts_with(R"({"id":1,"device":")" + v.device() + R"(","name":"Bea","kbps":3000,"rtt_ms":)"))
        << row;
    EXPECT_NE(row.find(R"(,"lat_ms":null,"fps":30.0,"dropped":0,"remote":"127.0.0.1:)"), std::string::npos) << row;
    co_await h.finish();
  }));
}

TEST(HostEnd, WithoutViewers) {
  LogLines log("vokra_share::host");
  asio::io_context io;
  HostFixture h;
  ASSERT_TRUE(h.start(io));
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    const auto at = std::chrono::steady_clock::now();
    co_await end_share(*h.host);
    const auto took = since(at);
    // Ending a share takes between 150 and 300 ms even with nobody to tell.
    EXPECT_GE(took, 150ms);
    EXPECT_LE(took, 300ms);
    RawViewer late;
    auto e = transport::client_endpoint(co_await asio::this_coro::executor, late.id, ep("127.0.0.1:0"), kAlpn,
                                        {}, {2s});
    using namespace asio::experimental::awaitable_operators;
    const auto addr = ep("127.0.0.1:" + std::to_string(h.port()));
    // The dial races a 2500 ms timer; the check passes if the timer wins or the connect fails, so
    // no late viewer gets in.
    auto dial = co_await (transport::connect(**e, addr) ||
                          sleep_for(std::chrono::milliseconds(2500)));
    EXPECT_TRUE(dial.index() == 1 || !std::get<0>(dial));
    co_await h.finish();
  }));
  // "duró 0." matches a duration under one second, shown with a decimal fraction.
  const auto summary = containing(log, "pantalla: fin de compartir: duró 0.");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find(
                "s, 0 entrada(s) de 0 aparato(s) distinto(s), máx. 0 a la vez, 0 fotogramas, último 3000 kbit/s"),
            std::string::npos)
      << summary[0];
}

TEST(HostEnd, EveryViewerToldAndClosedOnce) {
  LogLines log("vokra_share::host");
  asio::io_context io;
  HostFixture h;
  ASSERT_TRUE(h.start(io));
  RawViewer a, a2, b;
  // Sharing the identity gives a2 the same device key as a, so three entries come from two
  // devices.
  a2.id = a.id;  // the same device twice
  h.perms.allow(a.device(), "Bea");
  h.perms.allow(b.device(), "Carla");
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    for (auto* v : {&a, &a2, &b}) {
      EXPECT_TRUE(co_await v->greet(h.port(), "s1", token_text()));
      EXPECT_TRUE((co_await v->read()).starts_with(R"({"op":"welcome")"));
    }
    EXPECT_TRUE(co_await eventually([&] { return viewers(*h.host).size() == 3; }));
    // One broadcast frame is what makes the summary count 1 frame.
    broadcast_frame(*h.host, {1, 1, true, 8, 8}, base::Bytes(4, 0));
    co_await end_share(*h.host);
    for (auto* v : {&a, &a2, &b}) {
      // Each viewer must see the ended frame, then the clean end of the stream, then a close with
      // code 0 and reason "ended".
      EXPECT_EQ(co_await v->read(), R"({"op":"ended"})");
      EXPECT_EQ(co_await v->read(), "");
      const auto info = co_await v->closed();
      EXPECT_EQ(std::tuple(info.code, info.reason), std::tuple(0u, std::string("ended")));
    }
    EXPECT_TRUE(viewers(*h.host).empty());
    screen::InternetConfig settings;
    settings.relays.push_back({"ws://127.0.0.1:9/marvoth/v1", "custom", {}});
    register_relay(*h.host, settings, [] { return std::vector<std::string>{}; });
    // A relay registered after the share ended leaves no relay status.
    EXPECT_TRUE(relay_status(*h.host).empty());
    co_await sleep_for(300ms);  // the sessions see their ends
    co_await h.finish();
  }));
  EXPECT_EQ(h.of<HostEvent::Left>().size(), 3u);
  const auto departures = containing(log, "pantalla: sale espectador #");
  EXPECT_EQ(departures.size(), 3u);
  for (const auto& d : departures) EXPECT_NE(d.find("): fin de compartir; "), std::string::npos) << d;
  const auto summary = containing(log, "pantalla: fin de compartir: ");
  ASSERT_EQ(summary.size(), 1u);
  // 3 entries, 2 distinct devices and 3 at once come from a, a2 and b all being admitted together.
  EXPECT_NE(summary[0].find(", 3 entrada(s) de 2 aparato(s) distinto(s), máx. 3 a la vez, 1 fotogramas, "),
            std::string::npos) << summary[0];
}

TEST(HostAdmissionRace, TheLimitHoldsForViewersCheckedAtOnce) {
  asio::io_context io;
  HostFixture h;
  auto config = test_config();
  config.viewer_limit = 2;
  ASSERT_TRUE(h.start(io, config));
  // A 200 ms permission check makes the three checks overlap, so the limit of 2 is tested while
  // all are still pending.
  h.perms.set_delay(200ms);
  RawViewer v[3];
  for (auto& x : v) h.perms.allow(x.device(), "Bea");
  std::vector<std::string> answers;
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    for (auto& x : v) {
      EXPECT_TRUE(co_await x.dial(h.port()));
      EXPECT_TRUE(co_await x.open());
    }
    // Every hello goes out before any answer is read, so no check finishes before the next begins.
    for (auto& x : v) co_await x.hello("s1", token_text());
    for (auto& x : v) answers.push_back(co_await x.read());
    co_await h.finish();
  }));
  int welcomed = 0, full = 0;
  for (const auto& a : answers) {
    welcomed += a.starts_with(R"({"op":"welcome")");
    full += a == R"({"op":"denied","reason":"full"})";
  }
  EXPECT_EQ(welcomed, 2);
  EXPECT_EQ(full, 1);
}

TEST(HostAdmissionRace, AnEmptyShareTokenMatchesNothing) {
  asio::io_context io;
  HostFixture h;
  auto config = test_config();
  config.token.clear();
  ASSERT_TRUE(h.start(io, config));
  RawViewer v[2];
  for (auto& x : v) h.perms.allow(x.device(), "Bea");
  // With an empty configured token, neither an empty token nor any other text is accepted.
  const std::string tokens[] = {"", "!!"};
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(co_await v[i].greet(h.port(), "s1", tokens[i]));
      EXPECT_EQ(co_await v[i].read(), R"({"op":"denied","reason":"bad_token"})");
    }
    co_await h.finish();
  }));
}

}  // namespace
}  // namespace host_test
