// The clean-up's passes over a registry in a temp folder, with the waits driven by the test in
// place of the clock; and the close rule while a call rings or runs.
#include "app/lib/session_end.h"

#include <map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/call/state.h"
#include "app/commands/translate.h"
#include "app/lib/testing_app.h"
#include "app/lib/window.h"
#include "core/client/client.h"

namespace lib {
namespace {

namespace asio = boost::asio;

// Three spaces are joined, and only "s-early" is online when the loop starts.
TEST(SessionEnd, ASpaceIsCleanedFromThePassAfterItComesOnline) {
  apptest::TempDir dir;
  auto state = apptest::new_state(dir.path());
  ASSERT_TRUE(state);
  auto early = apptest::join_space(*state, "s-early", "Early", {});
  auto third = apptest::join_space(*state, "s-third", "Third", {});
  auto late = apptest::join_space(*state, "s-late", "Late", {});
  ASSERT_TRUE(early && third && late);
  client::set_connection_state(*early, client::ConnectionState::online);

  int waits = 0;
  // "s-third" comes online inside the wait before pass 3, so pass 3 already finds it.
  PassWait wait = [&](int pass) -> asio::awaitable<void> {
    ++waits;
    // Online between the second pass and the third.
    if (pass == 3) client::set_connection_state(*third, client::ConnectionState::online);
    co_return;
  };
  std::map<const client::Client*, std::vector<int>> cleaned;
  int pass_now = 0;
  // The pass number is recorded before the wait, so each clean call is tagged with the pass it
  // belongs to.
  PassWait counting = [&](int pass) -> asio::awaitable<void> {
    pass_now = pass;
    co_await wait(pass);
  };
  SpaceCleanup clean = [&](client::Client& c, const SessionEndTexts& texts) {
    EXPECT_EQ(texts.screen, "Screen sharing ended");
    EXPECT_EQ(texts.call, "Call ended");
    cleaned[&c].push_back(pass_now);
  };
  asio::io_context io;
  asio::co_spawn(io, session_end_loop(state, counting, clean), asio::detached);
  // The waits finish at once, so io.run returns as soon as the eighth pass is done.
  io.run();
  // Online only after the eighth pass.
  client::set_connection_state(*late, client::ConnectionState::online);

  EXPECT_EQ(waits, kSessionEndPasses);
  // "s-early" is cleaned on all eight passes, "s-third" from pass 3, and "s-late" on none.
  EXPECT_EQ(cleaned[early.get()], (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(cleaned[third.get()], (std::vector<int>{3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(cleaned.contains(late.get()));
}

TEST(SessionEnd, TextsFollowTheSettingThenTheSystemThenEnglish) {
  apptest::TempDir dir;
  auto state = apptest::new_state(dir.path());
  ASSERT_TRUE(state);
  // An unknown locale maps to "en", so the English fallbacks are expected.
  const commands::MapEnv unknown(std::map<std::string, std::string, std::less<>>{{"LANG", "xx_YY.UTF-8"}});
  SessionEndTexts t = session_end_texts(*state, unknown);
  EXPECT_EQ(t.screen, "Screen sharing ended");
  EXPECT_EQ(t.call, "Call ended");
  // A set language in the settings wins over the environment.
  state->settings.with([](commands::AppSettings& s) { s.language = "es-ES"; });
  t = session_end_texts(*state, unknown);
  EXPECT_EQ(t.call, commands::translate("es-ES", "call_ended_plain").value_or("Call ended"));
}

struct WaitCase {
  std::map<std::string, std::string, std::less<>> env;
  long long want_ms;
};
class SessionEndWaitTest : public ::testing::TestWithParam<WaitCase> {};
TEST_P(SessionEndWaitTest, TheTestWaitNeedsATestInstance) {
  EXPECT_EQ(session_end_wait(commands::MapEnv(GetParam().env)).count(), GetParam().want_ms);
}
// The override of 500 ms applies only with VOKRA_DATA set; "5x" and a missing value fall back to
// 15000.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionEndWaitTest,
    ::testing::Values(WaitCase{{}, 15000}, WaitCase{{{"VOKRA_TEST_SESSION_END_MS", "500"}}, 15000},
                      WaitCase{{{"VOKRA_DATA", "/d"}, {"VOKRA_TEST_SESSION_END_MS", "500"}}, 500},
                      WaitCase{{{"VOKRA_DATA", "/d"}, {"VOKRA_TEST_SESSION_END_MS", "5x"}}, 15000},
                      WaitCase{{{"VOKRA_DATA", "/d"}}, 15000}));

// call_active is true in a call and in preview, and false while a call rings in and after
// reset_idle("").
TEST(CloseRule, ACallHoldsTheWindowButARingDoesNot) {
  auto set_phase = [](std::string_view phase) {
    std::lock_guard lock(call::globals().state_mu);
    call::globals().state.phase = std::string(phase);
  };
  set_phase(call::kPhaseInCall);
  EXPECT_TRUE(call_active());
  set_phase(call::kPhasePreview);
  EXPECT_TRUE(call_active());
  set_phase(call::kPhaseRingingIn);
  EXPECT_FALSE(call_active());
  call::reset_idle("");
  EXPECT_FALSE(call_active());
}

}  // namespace
}  // namespace lib
