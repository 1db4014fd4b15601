// The media helper's readiness wait at its real length: a helper that never says it is ready
// is given up on, and stopped, after 8 s.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/call/helper.h"
#include "app/call/state.h"
#include "app/call/testing/recording_app.h"
#include "app/call/testing/timings.h"

namespace call {
namespace {

template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(ReadyWaitTest, ASilentHelperTimesOutAfterEightSeconds) {
  ASSERT_EQ(timings().ready, std::chrono::seconds(8));
  // The wait stays at its own length; only the stop that follows it polls more often, so that
  // the figure is the wait's.
  testing::set_timings(Timings{.stop_poll_every = std::chrono::milliseconds(10)});
  const auto dir = std::filesystem::temp_directory_path() / ("vokra-ready-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VOKRA_SCREEN_BIN", VOKRA_FAKE_HELPER, 1);
  ::setenv("VOKRA_DATA", dir.c_str(), 1);
  ::setenv("FAKE_HELPER_SCRIPT", "[]", 1);
  shell::AppHandle app(std::make_shared<testing::EventLog>());
  const auto t0 = std::chrono::steady_clock::now();
  auto started = run_to_end(start_helper(app, false));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "helper_timeout");
  // Never early; a starved machine may wake it late.
  EXPECT_GE(took, 7.7);
  EXPECT_LT(took, 10.0);
  EXPECT_FALSE(media_helper());
  run_to_end(stop_helper());
  testing::set_timings(Timings{});
  reset_idle("");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace call
