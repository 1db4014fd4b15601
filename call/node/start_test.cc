// Starting a node: its own addresses and a port already taken.
#include <gtest/gtest.h>

#include "call/node/testing/fixture.h"

namespace call::node::testing {
namespace {

class StartTest : public NodeFixture {};

TEST_F(StartTest, AnnouncedAddressesTakeTheBoundPort) {
  NodeConfig c = config();
  c.announce = std::vector<std::string>{"10.0.0.7:0", "10.0.0.8:4000", "0"};
  start_node(std::move(c));
  const std::string port = std::to_string(addr().port());
  EXPECT_NE(port, "0");
  EXPECT_EQ(node->node->addrs(), (std::vector<std::string>{"10.0.0.7:" + port, "10.0.0.8:4000", "0"}));
  // An empty body still lets run() drop the node and wait for it to wind down.
  run([]() -> asio::awaitable<void> { co_return; });
}

TEST_F(StartTest, ASecondNodeOnTheSamePortFails) {
  start_node(config());
  NodeConfig c = config();
  c.bind = addr();
  // The second node binds the port the first already holds, so start must fail with an error
  // naming the call's port.
  auto second = start(io.get_executor(), new_identity(), std::move(c), anyone);
  EXPECT_FALSE(second);
  if (!second) {
    EXPECT_TRUE(second.error().display().starts_with("puerto de la llamada: ")) << second.error().display();
  }
  run([]() -> asio::awaitable<void> { co_return; });
}

}  // namespace
}  // namespace call::node::testing
