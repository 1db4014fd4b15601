#include "app/shell/shell.h"

#include <pthread.h>

#include <cstdio>
#include <functional>

#include "app/commands/dispatch.h"
#include "app/config/app_config.h"
#include "app/lib/app_state.h"
#include "app/shell/single_instance.h"
#include "app/shell/webview.h"
#include "base/log.h"

namespace shell {
namespace {

// The first start's lock, from the hand-over check until the process ends; the shell's event
// loop will serve later starts on it.
std::optional<InstanceServer>& first_instance() {
  static std::optional<InstanceServer> server;
  return server;
}

// Runs fn on a thread with an 8 MiB stack and waits for it: building the application's
// configuration recurses deeper than a small default stack may allow. Inline when no such
// thread can be made.
void on_big_stack(const std::function<void()>& fn) {
  constexpr std::size_t kStack = 8388608;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  else fn();
}

}  // namespace

int run_app(lib::StartContext ctx) {
  Dispatcher dispatch;
  on_big_stack([&] {
    config::app_config();
    dispatch = commands::dispatch;
  });
  auto& instance = first_instance();
  return run_webview(std::move(ctx), std::move(dispatch), instance ? &*instance : nullptr);
}

std::optional<int> hand_over_if_running(const lib::StartArgs& args) {
  auto dir = instance_dir();
  if (!dir) {
    // Without the folder this start cannot tell whether it is alone; it runs.
    base::log::get("vokra_app::shell::instance")->warn("instancia única: {}", dir.error().display());
    return std::nullopt;
  }
  auto first = [&] {
    auto server = InstanceServer::try_lock(*dir);
    if (server) first_instance() = std::move(server);
    return first_instance().has_value();
  };
  if (first()) return std::nullopt;
  if (hand_over(*dir, Activation::of_this_start(args.text))) return 0;
  // The holder may have ended while this start tried to reach it: then this one is the first.
  if (first()) return std::nullopt;
  std::fprintf(stderr, "%s\n", kNoAnswer.data());
  return 1;
}

}  // namespace shell
