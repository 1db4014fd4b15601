// The screen host on real QUIC connections on 127.0.0.1, against raw viewers.
#include "screen/host/test_support.h"


namespace host_test {
namespace {

// Checks the configuration defaults, that a started host reports a nonzero port, and that a second
// host bound to that same port fails with the bind error's prefix.
TEST(HostStart, DefaultsPortAndBindConflict) {
  const auto c = default_config("s", std::vector<std::uint8_t>(32, 1), "Ana");
  EXPECT_EQ(c.keep_alive, 1s);
  EXPECT_EQ(c.idle_timeout, 5s);
  EXPECT_EQ(text_of(c.bind), "0.0.0.0:0");
  EXPECT_EQ(c.viewer_limit, 16u);
  EXPECT_EQ(std::tuple(c.start_kbps, c.min_kbps, c.max_kbps), std::tuple(3000u, 250u, 8000u));

  asio::io_context io;
  HostFixture first;
  ASSERT_TRUE(first.start(io));
  const auto p = first.port();
  EXPECT_NE(p, 0);
  auto fixed = test_config();
  // The second host asks for the port the first already holds, so only the bind can fail.
  fixed.bind = ep("127.0.0.1:" + std::to_string(p));
  Permissions perms;
  auto second = start(io.get_executor(), new_identity(), fixed, perms.check());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().display().starts_with("puerto de la pantalla: ")) << second.error().display();
  // The first host is still ended through the fixture, so its tasks finish before the io_context
  // goes away.
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> { co_await first.finish(); }));
}

// One refusal: what the viewer does, and the reason it must get.
struct Refusal {
  std::string name;
  std::string reason;
  // Runs on the viewer's opened control stream and stands in for a proper hello.
  std::function<asio::awaitable<void>(HostFixture&, RawViewer&)> act;
};

asio::awaitable<void> hello_with(RawViewer& v, std::string_view share, std::string_view token) {
  co_await v.hello(share, token);
}

// Replaces every `from` with `to`; chained twice, it turns the standard base64 alphabet into the
// URL one.
std::string changed(std::string token, char from, char to) {
  for (auto& c : token) {
    if (c == from) c = to;
  }
  return token;
}

std::vector<Refusal> refusals() {
  auto last_changed = token_bytes();
  // Flips the lowest bit of the token's last byte, which keeps the base64 well-formed and the same
  // length but makes it a different token.
  last_changed.back() ^= 1;
  const std::string bad_last = base::base64_encode(last_changed, base::Base64::standard);
  std::string unpadded = token_text();
  while (unpadded.ends_with('=')) unpadded.pop_back();
  const std::string url = changed(changed(token_text(), '+', '-'), '/', '_');
  return {
      {"ping first", "bad_hello", [](HostFixture&, RawViewer& v) -> asio::awaitable<void> {
         // A ping sent before any hello.
         co_await v.write(R"({"op":"ping","t":1})");
       }},
      {"finished without a frame", "bad_hello", [](HostFixture&, RawViewer& v) -> asio::awaitable<void> {
         (void)co_await v.send.finish();
       }},
      {"wrong share and token", "wrong_share", [](HostFixture&, RawViewer& v) {
         return hello_with(v, "other", "AAAA");
       }},
      {"unpadded token", "bad_token", [unpadded](HostFixture&, RawViewer& v) -> asio::awaitable<void> {
         co_await hello_with(v, "s1", unpadded);
       }},
      {"url alphabet", "bad_token", [url](HostFixture&, RawViewer& v) -> asio::awaitable<void> {
         co_await hello_with(v, "s1", url);
       }},
      {"last byte changed", "bad_token", [bad_last](HostFixture&, RawViewer& v) -> asio::awaitable<void> {
         co_await hello_with(v, "s1", bad_last);
       }},
      {"ended before full", "ended", [](HostFixture& h, RawViewer& v) -> asio::awaitable<void> {
         // The list is also full here, so this case expects the host to report "ended" ahead of
         // "full".
         h.host->record->ended = true;
         co_await hello_with(v, "s1", token_text());
       }},
      {"full", "full", [](HostFixture&, RawViewer& v) { return hello_with(v, "s1", token_text()); }},
      {"not a member", "not_member", [](HostFixture& h, RawViewer& v) {
         // Refused by the permission check, although the token is right.
         h.perms.deny(v.device());
         return hello_with(v, "s1", token_text());
       }},
  };
}

TEST(HostAdmission, RefusalsSayWhyAndCloseAfterThePause) {
  for (const auto& c : refusals()) {
    SCOPED_TRACE(c.name);
    LogLines log("vokra_share::host");
    asio::io_context io;
    HostFixture h;
    auto config = test_config();
    // A limit of 1 lets the single admitted viewer fill the list for the "full" and "ended" cases.
    config.viewer_limit = 1;
    ASSERT_TRUE(h.start(io, config));
    RawViewer first, v;
    h.perms.allow(first.device(), "Bea");
    h.perms.allow(v.device(), "Carla");
    ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
      // The list is full for the "ended" and "full" cases; the others never reach the limit.
      if (c.reason == "ended" || c.reason == "full") {
        EXPECT_TRUE(co_await first.greet(h.port(), "s1", token_text()));
        EXPECT_TRUE((co_await first.read()).starts_with(R"({"op":"welcome")"));
      }
      EXPECT_TRUE(co_await v.dial(h.port()));
      EXPECT_TRUE(co_await v.open());
      co_await c.act(h, v);
      const auto got = co_await v.read();
      // The pause is timed from the moment the denial arrives.
      const auto at = std::chrono::steady_clock::now();
      EXPECT_EQ(got, R"({"op":"denied","reason":")" + c.reason + R"("})");
      EXPECT_EQ(co_await v.read(), "");  // the host finished its half
      const auto info = co_await v.closed();
      const auto waited = since(at);
      EXPECT_EQ(info.kind, quic::CloseInfo::Kind::application);
      EXPECT_EQ(std::tuple(info.code, info.reason), std::tuple(1u, std::string("denied")));
      // The close comes 150–250 ms after the denial message.
      EXPECT_GE(waited, 150ms);
      EXPECT_LE(waited, 250ms);
      co_await h.finish();
    }));
    const auto denied = h.of<HostEvent::Denied>();
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0], (HostEvent::Denied{v.device(), c.reason}));
    // The log shortens the device key to its first 8 characters and "…", as short_device does.
    EXPECT_TRUE(log.has("pantalla: aparato " + v.device().substr(0, 8) + "… rechazado: " + c.reason));
  }
}

TEST(HostAdmission, BrokenHellosGetNoAnswer) {
  // A hello without a token, and one large frame made only of spaces.
  const std::vector<std::string> firsts{R"({"op":"hello","share":"s1","proto":1,"app":"t"})",
                                        std::string(65537, ' ')};
  for (const auto& first : firsts) {
    asio::io_context io;
    HostFixture h;
    ASSERT_TRUE(h.start(io));
    RawViewer v;
    h.perms.allow(v.device(), "Bea");
    ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await v.dial(h.port()));
      EXPECT_TRUE(co_await v.open());
      co_await v.write(first);
      const auto got = co_await v.read();
      // The host may answer with nothing or with an error text, but never with a welcome or a
      // denial.
      EXPECT_TRUE(got.empty() || got.starts_with("error: ")) << got;
      co_await h.finish();
    }));
    // Neither attempt produces any event, not even Denied.
    EXPECT_TRUE(h.events->empty());
  }
}

TEST(HostAdmission, TwoViewersWelcomedListedAndKeyedOnce) {
  LogLines log("vokra_share::host");
  asio::io_context io;
  HostFixture h;
  ASSERT_TRUE(h.start(io));
  RawViewer a, b;
  // "Ana María" shows as "Ana…" in the log, so "persona Ana)" can only match viewer b's line.
  h.perms.allow(a.device(), "Ana María");
  h.perms.allow(b.device(), "Ana");
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await a.dial(h.port()));
    EXPECT_TRUE(co_await b.dial(h.port()));
    EXPECT_TRUE(co_await a.open());
    EXPECT_TRUE(co_await b.open());
    co_await a.hello("s1", token_text());
    // The gap fixes the admission order, so the ids come out as 1 and 2.
    co_await sleep_for(10ms);
    co_await b.hello("s1", token_text());
    const std::string welcome = R"({"op":"welcome","name":"Ana","view_only":true,"kbps":3000})";
    EXPECT_EQ(co_await a.read(), welcome);
    EXPECT_EQ(co_await b.read(), welcome);
    EXPECT_TRUE(co_await eventually([&] { return h.of<HostEvent::Joined>().size() == 2; }));
    // Delta frames before the first key frame reach nobody and count nothing.
    broadcast_frame(*h.host, {1, 1, false, 8, 8}, base::Bytes(10, 1));
    // The key frame clears needs_key for both viewers, so it is the first packet each one
    // receives.
    broadcast_frame(*h.host, {2, 2, true, 8, 8}, base::Bytes(10, 2));
    for (auto* v : {&a, &b}) {
      auto p = co_await v->packet();
      EXPECT_TRUE(p && p->size() == 35 && (*p)[16] == 1);
    }
    // Skipped delta frames are not counted as drops.
    for (const auto& v : viewers(*h.host)) EXPECT_EQ(v.dropped, 0u);
    co_await h.finish();
  }));
  const auto joined = h.of<HostEvent::Joined>();
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].id, 1u);
  EXPECT_EQ(joined[1].id, 2u);
  // One KeyFrameNeeded in all: with no drops, the fan-out asked for none of its own.
  EXPECT_EQ(h.of<HostEvent::KeyFrameNeeded>().size(), 1u);
  bool found = false;
  for (const auto& l : log.lines()) {
    if (l.find("entra espectador #2") == std::string::npos) continue;
    found = true;
    EXPECT_NE(l.find("persona Ana)"), std::string::npos) << l;
    EXPECT_NE(l.find("desde 127.0.0.1:" + std::to_string(b.endpoint->local_endpoint().port())),
              std::string::npos) << l;
    // The join line also reports how many viewers are watching at that moment.
    EXPECT_NE(l.find("viendo 2"), std::string::npos) << l;
  }
  EXPECT_TRUE(found);
}

TEST(HostBitrate, AnnouncesTheLowestAndWelcomesWithIt) {
  asio::io_context io;
  HostFixture h;
  ASSERT_TRUE(h.start(io));
  RawViewer a, b, c;
  for (auto* v : {&a, &b, &c}) h.perms.allow(v->device(), "Bea");
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    for (auto* v : {&a, &b}) {
      EXPECT_TRUE(co_await v->greet(h.port(), "s1", token_text()));
      EXPECT_TRUE((co_await v->read()).starts_with(R"({"op":"welcome")"));
    }
    EXPECT_TRUE(co_await eventually([&] { return viewers(*h.host).size() == 2; }));
    auto& r = *h.host->record;
    const auto listed = r.viewer_copy();
    // Rates and current_kbps are set directly on the listed entries so the test can drive
    // adapt_bitrate by hand.
    listed[0]->kbps = 3000;
    listed[1]->kbps = 2500;
    r.current_kbps = 2600;
    adapt_bitrate(r);  // good first ticks keep both: 2500 is within 8 % of 2600
    EXPECT_TRUE(h.of<HostEvent::Bitrate>().empty());
    // On the second good tick, good_ticks reaches 2, so neither rate rises yet. 2300 is ≈ 11.5 %
    // below 2600, so it is announced.
    listed[1]->kbps = 2300;
    adapt_bitrate(r);
    co_await sleep_for(10ms);
    EXPECT_EQ(r.current_kbps.load(), 2300u);
    EXPECT_EQ(co_await c.greet(h.port(), "s1", token_text()), true);
    // A viewer admitted after the announcement is welcomed at the announced rate instead of the
    // starting one.
    EXPECT_EQ(co_await c.read(), R"({"op":"welcome","name":"Ana","view_only":true,"kbps":2300})");
    co_await h.finish();
  }));
  // Exactly one Bitrate event across both ticks.
  EXPECT_EQ(h.of<HostEvent::Bitrate>(), std::vector<HostEvent::Bitrate>{{2300}});
}

}  // namespace
}  // namespace host_test
