/*
 * Pins the exact JSON of the call-record writers: peer stats, media state, relay status, viewer
 * stats and route-kind texts. Non-finite doubles come out as null, and whole doubles keep a ".0".
 * Member order is fixed. An absent hand is left out inside a peer's state but is written as null
 * by write_media_state.
 */
#include "app/views/call_records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace views {
namespace {

TEST(CallRecords, PeerStatsWritesNonFiniteAsNullAndWholeFloatsWithAFraction) {
  PeerStats p;
  p.peer = 3;
  p.device = "dk";
  p.person = "p1";
  p.name = "Eva";
  p.route = "lan";
  // A NaN round-trip time is written as null, since JSON has no NaN.
  p.rtt_ms = std::numeric_limits<double>::quiet_NaN();
  // A whole double still carries its fraction: 1.0 becomes "1.0", not "1".
  p.loss = 1.0;
  p.state.mic = true;
  std::string out;
  write_peer_stats(out, p);
  EXPECT_EQ(out,
            R"({"peer":3,"device":"dk","person":"p1","name":"Eva","route":"lan","rtt_ms":null,)"
            R"("loss":1.0,"state":{"mic":true,"cam":false,"screen":false}})");
  p.rtt_ms = INFINITY;
  // A raised hand is written between cam and screen; when unset, it was left out entirely above.
  p.state.hand = 42;
  out.clear();
  write_peer_stats(out, p);
  EXPECT_NE(out.find(R"("rtt_ms":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("state":{"mic":true,"cam":false,"hand":42,"screen":false})"),
            std::string::npos);
}

TEST(CallRecords, MediaStateWritesALoweredHandAsNull) {
  std::string out;
  // Designated initializers must follow declaration order: mic, cam, hand, screen.
  write_media_state(out, MediaState{.mic = true, .cam = false, .hand = std::nullopt, .screen = true});
  EXPECT_EQ(out, R"({"mic":true,"cam":false,"hand":null,"screen":true})");
  out.clear();
  write_media_state(out, MediaState{.hand = 7});
  EXPECT_EQ(out, R"({"mic":false,"cam":false,"hand":7,"screen":false})");
}

TEST(CallRecords, RelayAndViewerKeepTheirOrder) {
  std::string out;
  // The positional fields land as url, region, state, public, nat, error; an empty error is still
  // written as "".
  write_relay_status(out, RelayStatus{"quic://r", "eu", "registered", "1.2.3.4:5", "cone", ""});
  EXPECT_EQ(out,
            R"({"url":"quic://r","region":"eu","state":"registered","public":"1.2.3.4:5",)"
            R"("nat":"cone","error":""})");
  out.clear();
  // The nullopt latency is written as null, and the whole fps 30.0 as "30.0".
  ViewerStats v{1, "d", "n", 800, 12.5, std::nullopt, 30.0, 0, "127.0.0.1:5"};
  write_viewer_stats(out, v);
  EXPECT_EQ(out,
            R"({"id":1,"device":"d","name":"n","kbps":800,"rtt_ms":12.5,"lat_ms":null,)"
            R"("fps":30.0,"dropped":0,"remote":"127.0.0.1:5"})");
  v.lat_ms = 4.0;
  out.clear();
  write_viewer_stats(out, v);
  EXPECT_NE(out.find(R"("lat_ms":4.0)"), std::string::npos);
  out.clear();
  json::Writer w(out);
  // An empty relay list written through a Writer gives a bare "[]".
  write_relays(w, {});
  EXPECT_EQ(out, "[]");
}

TEST(CallRecords, RouteKindTexts) {
  EXPECT_EQ(route_kind_text(RouteKind::lan), "lan");
  EXPECT_EQ(route_kind_text(RouteKind::tailscale), "tailscale");
  EXPECT_EQ(route_kind_text(RouteKind::loopback), "loopback");
  EXPECT_EQ(route_kind_text(RouteKind::maybe), "maybe");
  EXPECT_EQ(route_kind_text(RouteKind::needs_relay), "needs_relay");
  EXPECT_EQ(route_kind_value(RouteKind::maybe).to_string(), R"("maybe")");
}

}  // namespace
}  // namespace views
