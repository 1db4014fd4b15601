// forward_bench: the notification forwarders of 20 spaces of 200 channels each (fresh stores),
// each figure beside a baseline of the same run.
//   burst: 2000 "message" notifications (not recent, so only the tray reacts) spread over the
//          spaces, from the first send to the last event emitted, with the tray's count and
//          with the forwarders leaving the tray alone;
//   count: one tray recount (update_tray_unread_now) against the bare channel_summaries calls
//          of the 20 spaces.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/lib/forward.h"
#include "app/lib/sessions.h"
#include "app/lib/testing_app.h"
#include "app/lib/tray.h"
#include "bench/figures.h"
#include "core/client/messaging/channels.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSpaces = 20;
constexpr int kChannels = 200;
constexpr int kBurst = 2000;
constexpr int kRounds = 15;
constexpr int kCounts = 30;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A host that counts the events it is handed.
class CountingHost final : public shell::Host {
 public:
  explicit CountingHost(std::shared_ptr<lib::AppState> s) : state_(std::move(s)) {}
  bool on_main_thread() const override { return true; }
  bool post(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool post_after(std::chrono::milliseconds, std::function<void()> fn) override {
    fn();
    return true;
  }
  void emit_now(const std::string&, const std::string&) override { ++emitted; }
  shell::NativeWindow* find(std::string_view, std::optional<std::uint64_t>) override { return nullptr; }
  std::optional<std::uint64_t> id_of(std::string_view) override { return std::nullopt; }
  std::pair<std::optional<std::uint64_t>, std::string> create(const shell::WindowSpec&) override { return {}; }
  void exit(int) override {}
  std::shared_ptr<lib::AppState> state() const override { return state_; }
  std::atomic<int> emitted{0};

 private:
  std::shared_ptr<lib::AppState> state_;
};

double burst(const std::vector<spaces::ClientHandle>& clients, CountingHost& host) {
  const int before = host.emitted.load();
  const auto start = Clock::now();
  for (int i = 0; i < kBurst; ++i) {
    auto& c = clients[static_cast<std::size_t>(i % kSpaces)];
    client::emit(*c, client::ui::Message{"c-" + std::to_string(i % kChannels), "m" + std::to_string(i), "p-eva",
                                         false, std::nullopt, "hola", false, false, false, std::nullopt});
  }
  while (host.emitted.load() - before < kBurst) std::this_thread::yield();
  return ms(Clock::now() - start);
}

}  // namespace

int main() {
  client::set_task_starters([](std::shared_ptr<client::Client>) {}, [](std::shared_ptr<client::Client>) {});
  apptest::TempDir dir;
  auto state = apptest::new_state(dir.path());
  std::vector<apptest::Channel> channels;
  for (int i = 0; i < kChannels; ++i) channels.push_back({"c-" + std::to_string(i), "public"});
  std::vector<spaces::ClientHandle> clients;
  for (int s = 0; s < kSpaces; ++s) {
    auto space = apptest::join(*state, "s" + std::to_string(s), "Space " + std::to_string(s), channels);
    if (!space.client || !apptest::eva_writes(space, "c-0", "sin leer")) {
      std::fprintf(stderr, "fixture failed\n");
      return 1;
    }
    clients.push_back(space.client);
  }
  auto host = std::make_shared<CountingHost>(state);
  auto app = std::make_shared<shell::AppHandle>(host);
  state->app.with([&](std::shared_ptr<shell::AppHandle>& h) { h = app; });
  lib::start_sessions(*app, state);

  // Turns taken in each round, so that a busy moment of the machine costs both alike.
  std::vector<double> with_tray, without_tray;
  for (int r = 0; r < kRounds; ++r) {
    lib::set_forward_tray_updates(true);
    with_tray.push_back(burst(clients, *host));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last recount ends
    lib::set_forward_tray_updates(false);
    without_tray.push_back(burst(clients, *host));
  }
  std::vector<double> recount, bare;
  for (int r = 0; r < kCounts; ++r) {
    auto start = Clock::now();
    lib::update_tray_unread_now(*state);
    recount.push_back(ms(Clock::now() - start));
    start = Clock::now();
    for (auto& c : clients) (void)client::channel_summaries(*c);
    bare.push_back(ms(Clock::now() - start));
  }
  const double w = bench::percentile(with_tray, 0.5), wo = bench::percentile(without_tray, 0.5);
  const double rc = bench::percentile(recount, 0.5), b = bench::percentile(bare, 0.5);
  std::printf("burst of %d over %d spaces x %d channels: %.1f ms with the tray, %.1f ms without (ratio %.2f, target <= 1.5)\n",
              kBurst, kSpaces, kChannels, w, wo, w / wo);
  std::printf("tray recount: %.2f ms, bare channel_summaries of %d spaces: %.2f ms (ratio %.2f, target <= 1.2)\n", rc,
              kSpaces, b, rc / b);
  state->app.with([](std::shared_ptr<shell::AppHandle>& h) { h.reset(); });
  return 0;
}
