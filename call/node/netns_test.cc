// Own addresses of a node with the defaults, inside a network namespace whose only interface
// is loopback: none, unless loopback addresses are asked for.
#include <cstdlib>

#include <gtest/gtest.h>

#include "call/node/testing/fixture.h"

namespace call::node::testing {
namespace {

class NetnsTest : public NodeFixture {};

TEST_F(NetnsTest, DefaultAddressesLeaveLoopbackOutUnlessAskedFor) {
  unsetenv("VOKRA_SCREEN_LOOPBACK");
  auto plain = start(io.get_executor(), id, default_config("c", token), anyone);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->node->addrs(), std::vector<std::string>{});
  setenv("VOKRA_SCREEN_LOOPBACK", "1", 1);
  start_node(default_config("c", token));
  unsetenv("VOKRA_SCREEN_LOOPBACK");
  EXPECT_EQ(node->node->addrs(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(addr().port())});
  std::weak_ptr<NodeCore> first = plain->node->core();
  plain.value().node.reset();
  run([&]() -> asio::awaitable<void> {
    co_await relay_test::eventually([&] { return first.expired(); }, 3000ms);
  });
}

}  // namespace
}  // namespace call::node::testing
