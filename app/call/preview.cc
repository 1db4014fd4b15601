/*
 * Opens and closes the preview. preview claims the shared call state under state_mu and then
 * starts the media helper. The camera is on only for video, and the call view is answered after an
 * emit. If the helper fails to start, the state falls back to idle. cancel_preview stops the
 * helper only while the phase is still preview.
 */
#include "app/call/preview.h"

#include "app/call/helper.h"
#include "app/call/state.h"

namespace call {

boost::asio::awaitable<std::expected<std::string, std::string>> preview(shell::AppHandle app, std::string space,
                                                                        std::string channel,
                                                                        std::string media) {
  const bool video = media == "video";
  {
    // Checked and changed under one lock: a call that starts in between is never overwritten.
    Globals& g = globals();
    std::lock_guard lock(g.state_mu);
    const std::string& phase = g.state.phase;
    // Only idle, preview or an incoming ring may open a preview.
    if (phase != kPhaseIdle && phase != kPhasePreview && phase != kPhaseRingingIn) {
      co_return std::unexpected(std::string("busy"));
    }
    // Only idle rebuilds the state; in preview or ringing-in, the current space, channel and media
    // stay and the arguments are ignored.
    if (phase == kPhaseIdle) {
      g.state = CallState{};
      g.state.phase = std::string(kPhasePreview);
      g.state.space = std::move(space);
      g.state.channel = std::move(channel);
      g.state.media = std::move(media);
    }
    g.state.me.mic = true;
    g.state.me.cam = video;
  }
  // Made in a statement of its own: g++ 12 destroys the temporaries of a co_await
  // expression twice.
  auto starting = start_helper(app, video);
  auto started = co_await std::move(starting);
  if (!started) {
    {
      Globals& g = globals();
      std::lock_guard lock(g.state_mu);
      // Falls back only from preview, so a ringing-in call is left as it was.
      if (g.state.phase == kPhasePreview) g.state.phase = std::string(kPhaseIdle);
    }
    emit(app);
    co_return std::unexpected(started.error().message());
  }
  json::Value cam = json::Value::object();
  cam.set("cmd", "cam");
  cam.set("on", video);
  send_command(cam);
  emit(app);
  co_return call_view_json(snapshot());
}

boost::asio::awaitable<std::string> cancel_preview(shell::AppHandle app) {
  std::string phase;
  {
    std::lock_guard lock(globals().state_mu);
    phase = globals().state.phase;
  }
  // The phase was read and the lock released before stop_helper is awaited.
  if (phase == kPhasePreview) {
    co_await stop_helper();
    reset_idle("");
    emit(app);
  }
  co_return std::string("null");
}

}  // namespace call
