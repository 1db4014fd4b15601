/*
 * Closes, after start-up, the call and share messages an earlier run left open in the spaces that
 * are online. notify_session_end takes the cut-off time, builds a timer wait and a cleanup, and
 * spawns session_end_loop on the runtime. The loop runs a wait before each pass and, on every
 * pass, reads the list of open spaces again. session_end_texts and session_end_wait read the
 * settings and the environment once for each pass or start.
 */
#include "app/lib/session_end.h"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/call/records.h"
#include "app/commands/translate.h"
#include "app/lib/app_state.h"
#include "app/lib/platform.h"
#include "app/lib/runtime.h"
#include "app/screen/share.h"
#include "base/clock.h"
#include "core/client/client.h"

namespace lib {
namespace asio = boost::asio;

SessionEndTexts session_end_texts(AppState& state, const commands::Env& env) {
  // The language is copied under the settings lock. An empty one falls to the system's language,
  // and a key with no translation falls to English.
  std::string lang = state.settings.with([](const commands::AppSettings& s) { return s.language; });
  if (lang.empty()) lang = system_language(env);
  return {commands::translate(lang, "screen_ended_plain").value_or("Screen sharing ended"),
          commands::translate(lang, "call_ended_plain").value_or("Call ended")};
}

std::chrono::milliseconds session_end_wait(const commands::Env& env) {
  // The test wait is honoured only with VOKRA_DATA set; without it the override is ignored.
  if (!env.get("VOKRA_DATA")) return kSessionEndWait;
  const auto text = env.get("VOKRA_TEST_SESSION_END_MS");
  if (!text || text->empty()) return kSessionEndWait;
  std::uint32_t ms = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // from_chars into a uint32 rejects a sign, trailing text ("5x"), an overflow and leading blanks,
  // each giving 15 s. "500" gives 500 ms.
  if (ec != std::errc() || end != text->data() + text->size()) return kSessionEndWait;
  return std::chrono::milliseconds(ms);
}

asio::awaitable<void> session_end_loop(std::shared_ptr<AppState> state, PassWait wait, SpaceCleanup clean) {
  // Each pass waits first, so pass 1 runs one period after the start.
  for (int pass = 1; pass <= kSessionEndPasses; ++pass) {
    co_await wait(pass);
    const SessionEndTexts texts = session_end_texts(*state);
    for (const auto& [id, c] : spaces::clients(*state->spaces)) {
      if (client::connection_state(*c) != client::ConnectionState::online) continue;
      clean(*c, texts);
    }
  }
}

void notify_session_end(std::shared_ptr<AppState> state) {
  const auto period = session_end_wait();
  PassWait wait = [period](int) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, period);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // Only what earlier runs left: a share or call this run starts is posted before its slot or
  // state names it, and a pass in between must not end it.
  const std::int64_t began = base::now_ms();
  // `began` is taken once, so all eight passes use the same cut-off.
  SpaceCleanup clean = [began](client::Client& c, const SessionEndTexts& texts) {
    screen::end_stale_shares(c, texts.screen, began);
    call::mark_ended(c, texts.call, began);
  };
  asio::co_spawn(runtime(), session_end_loop(std::move(state), std::move(wait), std::move(clean)),
                 asio::detached);
}

}  // namespace lib
