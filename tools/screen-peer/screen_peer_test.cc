// build/bin/screen-peer as a host registered at a test-relay: one raw viewer reaches it through
// the relay, another directly, and the host tells them apart.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/json/value.h"
#include "net/internet/testing/test_relay.h"
#include "screen/host/test_support.h"
#include "tools/screen-peer/test_support.h"

namespace host_test {
namespace {

using internet::testing::Child;
using internet::testing::TestRelay;
using peer_test::ask_until;
using peer_test::first_with;

TEST(ScreenPeerHost, RelayedAndDirectViewersAreToldApart) {
  asio::io_context io;  // outlives the viewers' endpoints
  auto relay = TestRelay::start();
  ASSERT_TRUE(relay) << relay.error().display();
  auto host_id = identity::generate_identity_pkcs8();
  ASSERT_TRUE(host_id);
  // The process id keeps the key files of concurrent test processes apart.
  const std::string id_file = ::testing::TempDir() + "screen-peer-host-" + std::to_string(::getpid()) + ".key";
  {
    // Scoped so that the stream is closed and the file complete before the host reads it.
    std::ofstream out(id_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(host_id->pkcs8.data()), static_cast<std::streamsize>(host_id->pkcs8.size()));
  }
  RawViewer relayed, direct;
  ::setenv("VOKRA_SCREEN_TEST", "1", 1);
  ::setenv("VOKRA_SCREEN_RELAYS", (*relay)->setting().c_str(), 1);
  ::setenv("VOKRA_SCREEN_STUN", "", 1);
  ::setenv("VOKRA_SCREEN_LOOPBACK", "1", 1);
  // Its log shares the output with its JSON lines.
  auto peer = peer_test::start_peer({"host", "--identity", id_file, "--share", "s1", "--token", token_text(), "--name",
                                     "Ana", "--bind", "127.0.0.1:0", "--allow", relayed.device() + "=Bea", "--allow",
                                     direct.device() + "=Carla", "--register"});
  ASSERT_TRUE(peer) << peer.error().display();
  // The host's first line is its ready object, carrying the bound port that the direct viewer
  // dials.
  auto ready = json::Value::from_str((*peer)->first_line());
  ASSERT_TRUE(ready && ready->find("ready")) << (*peer)->first_line();
  const auto port = static_cast<std::uint16_t>(ready->find("ready")->find("port")->as_number().u64());

  const auto online = ask_until(**peer, "relays", R"("state":"online")");
  EXPECT_NE(online.find(R"({"relays":[{"url":")" + (*relay)->url() + R"(","region":"custom","state":"online")"),
            std::string::npos) << online;

  std::uint16_t direct_port = 0;
  // One viewer meets the host through the relay with its own mux and connects to the peer that the
  // meeting returns; the other greets the host's port directly.
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mux = *mux::Mux::bind(ex, ep("127.0.0.1:0"));
    auto endpoint = *transport::make_endpoint(mux, std::nullopt);
    endpoint->set_default_client_config(*transport::client_config(relayed.id, kAlpn, {1s}, {5s}));
    auto side = co_await internet::testing::meet_as_viewer(**relay, host_id->network.public_key, relayed.id, mux);
    EXPECT_TRUE(side) << side.error().display();
    if (!side) co_return;
    auto c = co_await transport::connect(*endpoint, side->peer);
    EXPECT_TRUE(c) << c.error().display();
    if (!c) co_return;
    relayed.conn = c->connection;
    relayed.endpoint = endpoint;
    EXPECT_TRUE(co_await relayed.open());
    EXPECT_TRUE(co_await relayed.hello("s1", token_text()));
    // The welcome carries the host's --name and a fixed 3000 kbps.
    EXPECT_EQ(co_await relayed.read(), R"({"op":"welcome","name":"Ana","view_only":true,"kbps":3000})");

    EXPECT_TRUE(co_await direct.greet(port, "s1", token_text()));
    EXPECT_TRUE((co_await direct.read()).starts_with(R"({"op":"welcome")"));
    direct_port = direct.endpoint->local_endpoint().port();

    const auto listed = ask_until(**peer, "viewers", R"("remote":"127.0.0.1)");
    EXPECT_NE(listed.find(R"("device":")" + relayed.device() + R"(","name":"Bea","kbps":3000,"rtt_ms":)"),
              std::string::npos) << listed;
    EXPECT_NE(listed.find(R"("remote":"relay"})"), std::string::npos) << listed;
    EXPECT_NE(listed.find(R"("remote":"127.0.0.1:)" + std::to_string(direct_port) + R"("})"), std::string::npos)
        << listed;

    (*peer)->write_line("end");
    // After end the host prints ended, and each viewer reads an ended frame and sees its
    // connection closed with reason ended.
    EXPECT_FALSE(first_with(**peer, R"({"ended":true})").empty());
    for (auto* v : {&relayed, &direct}) {
      EXPECT_EQ(co_await v->read(), R"({"op":"ended"})");
      const auto info = co_await v->closed();
      EXPECT_EQ(info.reason, "ended");
    }
    // Teardown order: the endpoint handle, both viewers, then the relay side and the mux, with a
    // pause for the closes to settle.
    endpoint.reset();
    co_await relayed.drop();
    co_await direct.drop();
    side = base::fail(base::Error("done"));  // the relay connection goes
    mux.reset();
    co_await sleep_for(100ms);
  }));
  // The host's log names each viewer by the first eight characters of its device key and its
  // allowed person, and tells where it came from.
  EXPECT_FALSE(first_with(**peer, "(aparato " + relayed.device().substr(0, 8) + "…, persona Bea) desde el relevo, rtt ")
                   .empty());
  EXPECT_FALSE(first_with(**peer, "persona Carla) desde 127.0.0.1:" + std::to_string(direct_port) + ", rtt ").empty());
  EXPECT_FALSE(first_with(**peer, R"({"joined":{"id":1,"device":")").empty());
  (*peer)->write_line("quit");
  // The key file is removed only when the test gets this far; an earlier failed assertion leaves
  // it in place.
  std::remove(id_file.c_str());
}

}  // namespace
}  // namespace host_test
