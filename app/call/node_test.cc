/*
 * Tests three things. First, how the node config reads the announce list and bind address from the
 * environment; second, the shape of random hex; third, that ending an idle call does nothing and
 * how UI text picks its language. NodeEnv changes process environment variables for one scope and
 * restores them when it ends. The tests that touch environment or global call state put it back
 * before returning, because both are shared by the whole test process.
 */
#include "app/call/node.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/call/end.h"
#include "app/call/state.h"
#include "app/call/testing/recording_app.h"
#include "app/lib/app_state.h"
#include "app/lib/testing_app.h"

namespace call {
namespace {

// Sets or clears each variable for one scope and puts back what was there.
class NodeEnv {
 public:
  // Saves each old value, or its absence, before changing it; a null value unsets the variable.
  NodeEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Restores each saved value, and unsets variables that were absent before.
  ~NodeEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs one coroutine to completion; done.get() rethrows its exception, if any.
void run_to_end(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  done.get();
}

TEST(NodeConfig, TestInstancesReadTheAnnounceListAndTheBindAddress) {
  struct Case {
    const char* data;
    const char* test;
    const char* announce;
    const char* bind;
    std::optional<std::vector<std::string>> want_announce;
    std::string want_bind;
  };
  using List = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"/tmp/x", nullptr, "a,,b", nullptr, List{"a", "", "b"}, "0.0.0.0:0"},
      {"", nullptr, "a", "127.0.0.1:4567", List{"a"}, "127.0.0.1:4567"},
      {"/tmp/x", nullptr, " a , b", "nope", List{" a ", " b"}, "0.0.0.0:0"},
      {nullptr, "1", ",", "[::1]:9", List{"", ""}, "[::1]:9"},
      {nullptr, nullptr, "a,,b", "127.0.0.1:4567", std::nullopt, "0.0.0.0:0"},
      {nullptr, "yes", "a", "127.0.0.1:4567", std::nullopt, "0.0.0.0:0"},
      {"/tmp/x", nullptr, nullptr, nullptr, std::nullopt, "0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its announce and bind values.
    SCOPED_TRACE(std::string(c.announce ? c.announce : "-") + " " + (c.bind ? c.bind : "-"));
    NodeEnv env{{"VOKRA_DATA", c.data},
                 {"VOKRA_CALL_TEST", c.test},
                 {"VOKRA_CALL_ANNOUNCE", c.announce},
                 {"VOKRA_CALL_BIND", c.bind}};
    const node::NodeConfig cfg = node_config("00ff", base::Bytes{1, 2});
    EXPECT_EQ(cfg.announce, c.want_announce);
    std::ostringstream bind;
    bind << cfg.bind;
    EXPECT_EQ(bind.str(), c.want_bind);
    EXPECT_EQ(cfg.call_id, "00ff");
    EXPECT_EQ(cfg.token, (base::Bytes{1, 2}));
    EXPECT_EQ(cfg.app, "0.5.3");
  }
}

TEST(RandomHex, AlwaysTwoLowerCaseDigitsPerByte) {
  const std::regex two("[0-9a-f]{2}");
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string b = random_hex_byte();
    ASSERT_TRUE(std::regex_match(b, two)) << b;
    seen.insert(b);
  }
  // 10000 draws from 256 possible values should reach well over 200 distinct ones.
  EXPECT_GT(seen.size(), 200u);  // single digits ("a") would have shown up among these
  EXPECT_TRUE(std::regex_match(random_hex(8), std::regex("[0-9a-f]{16}")));
  // Two 8-byte draws give 16 digits each and differ.
  EXPECT_NE(random_hex(8), random_hex(8));
}

TEST(CallEnd, OnIdleNothingHappens) {
  reset_idle("x");
  auto log = std::make_shared<testing::EventLog>();
  const std::uint32_t before = globals().generation.load();
  // Ending while idle leaves the generation, the events and last_end as they were.
  run_to_end(end("left", shell::AppHandle(log)));
  EXPECT_EQ(globals().generation.load(), before);
  EXPECT_TRUE(log->names().empty());
  EXPECT_EQ(snapshot().last_end, "x");
  // Clears last_end so later tests start from an empty idle state.
  reset_idle("");
}

TEST(UiText, TheSettingsLanguageElseTheSystemsAndTheFallbackForAMissingKey) {
  apptest::TempDir dir;
  auto state = apptest::new_state(dir.path());
  ASSERT_TRUE(state);
  shell::AppHandle app(std::make_shared<apptest::RecordingHost>(state));
  state->settings.with([](commands::AppSettings& s) { s.language = "de"; });
  // The settings language wins over the system locale.
  EXPECT_EQ(ui_text(app, "call_live_plain", "Call in progress"), "Anruf läuft");
  EXPECT_EQ(ui_text(app, "call_no_such_text", "Fallback"), "Fallback");
  state->settings.with([](commands::AppSettings& s) { s.language = ""; });
  // With no language in the settings, LC_ALL decides.
  NodeEnv env{{"LC_ALL", "de_DE.UTF-8"}};
  EXPECT_EQ(ui_text(app, "call_live_plain", "Call in progress"), "Anruf läuft");
  // The second NodeEnv is destroyed first, so LC_ALL goes back to de and then to its original
  // value.
  NodeEnv en{{"LC_ALL", "en_US.UTF-8"}};
  EXPECT_EQ(ui_text(app, "call_live_plain", "x"), "Call in progress");
}

}  // namespace
}  // namespace call
