#include "app/commands/ending.h"

#include "app/screen/share.h"

namespace commands {
namespace {

constexpr unsigned char kEventRecord = 2;
constexpr std::string_view kCloseEvent = R"({"ev":"close"})";

boost::asio::awaitable<void> nothing(const shell::AppHandle&) { co_return; }

// The share slot is the share flow's; until that flow starts shares the slot stays empty, and
// no viewer or call runs, so these steps find nothing to end.
Ending defaults() {
  Ending e;
  e.share_space = [] {
    return screen::ShareSlot::get().with(
        [](const std::optional<screen::CurrentShare>& s) { return s ? s->space : std::string(); });
  };
  e.finish_share = nothing;
  e.take_viewers = [] { return std::vector<ViewerInput>(); };
  e.call_in_space = [](std::string_view) { return false; };
  e.leave_call = nothing;
  e.exit = [](const shell::AppHandle& app, int code) { app.exit(code); };
  return e;
}

}  // namespace

Ending& ending() {
  static Ending e = defaults();
  return e;
}

std::string viewer_close_record() {
  std::string out;
  out += static_cast<char>(kEventRecord);
  const auto n = static_cast<std::uint32_t>(kCloseEvent.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  out += kCloseEvent;
  return out;
}

boost::asio::awaitable<void> quit(const Ending& steps, const shell::AppHandle& app) {
  co_await steps.finish_share(app);
  for (ViewerInput& viewer : steps.take_viewers()) {
    // A viewer whose input is already closed refuses the record, and is passed over.
    (void)viewer->try_send(viewer_close_record());
    viewer->close();
  }
  co_await steps.leave_call(app);
  steps.exit(app, 0);
}

}  // namespace commands
