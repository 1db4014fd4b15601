// Test fixtures of the application library: an AppState over a real spaces registry in a
// folder of its own, spaces joined there with the core's fixture peers, and a shell host that
// records what it is asked to emit and runs main-thread work inline.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/lib/app_state.h"
#include "app/shell/app_handle.h"
#include "core/client/events/append.h"
#include "core/client/events/ingest.h"
#include "core/client/testing/fixtures.h"
#include "core/model/content.h"

namespace apptest {

// `command` on two threads let go together, as two windows sending it at once; the two answers.
template <class F>
auto twice_at_once(const F& command) {
  std::latch go(2);
  std::array<std::invoke_result_t<const F&>, 2> answers;
  std::array<std::thread, 2> threads;
  for (std::size_t i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      go.arrive_and_wait();
      answers[i] = command();
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

namespace stdfs = std::filesystem;

// Whether f came true within about three seconds.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 100; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vokra-lib-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// A shell with no loop: main-thread work runs at once on the caller's thread; emits are kept.
class RecordingHost final : public shell::Host {
 public:
  explicit RecordingHost(std::shared_ptr<lib::AppState> state) : state_(std::move(state)) {}

  bool on_main_thread() const override { return true; }
  bool post(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool post_after(std::chrono::milliseconds, std::function<void()> fn) override {
    fn();
    return true;
  }
  void emit_now(const std::string& name, const std::string& json_text) override {
    std::lock_guard lock(mu_);
    emitted_.emplace_back(name, json_text);
  }
  shell::NativeWindow* find(std::string_view, std::optional<std::uint64_t>) override { return nullptr; }
  std::optional<std::uint64_t> id_of(std::string_view) override { return std::nullopt; }
  std::pair<std::optional<std::uint64_t>, std::string> create(const shell::WindowSpec&) override {
    ++creates_;
    return {std::nullopt, "sin ventanas"};
  }
  void exit(int code) override { exit_code_ = code; }
  std::shared_ptr<lib::AppState> state() const override { return state_; }

  std::vector<std::pair<std::string, std::string>> emitted() {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  std::optional<int> exit_code() const { return exit_code_; }
  // How often a window was asked for.
  int creates() const { return creates_; }

 private:
  std::shared_ptr<lib::AppState> state_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> emitted_;
  std::atomic<std::optional<int>> exit_code_;
  std::atomic<int> creates_{0};
};

// A space joined as "p-ana" (admin) beside "p-eva", with the channels asked for (each named
// after its id without "c-"); its client is the registry's.
struct Channel {
  std::string id;
  std::string kind;  // "public", "private", "dm"
};

inline std::shared_ptr<lib::AppState> new_state(const stdfs::path& data) {
  auto reg = spaces::load(data, "host", "linux", "Vokra");
  if (!reg) return nullptr;
  return std::make_shared<lib::AppState>(std::move(*reg), "", data, commands::AppSettings{}, nullptr,
                                         std::nullopt);
}

// A joined space with the peers that can write into it.
struct Space {
  spaces::ClientHandle client;
  std::shared_ptr<client::testing::DeviceFixture> eva;
  std::shared_ptr<client::testing::FakeAnchor> anchor;
  std::map<std::string, client::testing::Key32> keys;
};

// Joins `c` to the space as "p-ana" beside `out.eva` (made when missing), with the channels asked
// for; false when a step failed. `out.client` is left to the caller.
inline bool join_client(client::Client& c, Space& out, const std::string& id, const std::string& name,
                        const std::vector<Channel>& channels) {
  using namespace client::testing;
  out.anchor = std::make_shared<FakeAnchor>();
  if (!out.eva) out.eva = std::make_shared<DeviceFixture>("p-eva");
  model::Directory dir;
  dir.space = id;
  dir.version = 1;
  dir.persons = {person("p-ana", "Ana", model::Role::admin), person("p-eva", "Eva", model::Role::member)};
  dir.devices = {device(c.device_key(), base::hex_encode(c.keys().box_public), "p-ana"),
                 device(out.eva->device_key(), out.eva->box_public_hex(), "p-eva")};
  if (!client::testing::join(c, out.anchor->space_info(id, name), "p-ana", out.anchor->sign(dir))) return false;
  std::vector<model::Event> creates;
  for (const auto& ch : channels) {
    out.keys[ch.id] = random_key();
    if (!put_key(c, ch.id, 0, out.keys[ch.id])) return false;
    auto body = json::Value::from_str(R"({"ai_mode":"all","kind":")" + ch.kind +
                                      R"(","members":["p-ana","p-eva"],"name":")" +
                                      (ch.id.starts_with("c-") ? ch.id.substr(2) : ch.id) + R"("})");
    auto own = client::append_event(c, ch.id, model::EventKind::channel_create, *body, std::nullopt);
    if (!own) return false;
    creates.push_back(own->event);
  }
  return client::ingest_events(c, out.anchor->number(creates), true).has_value();
}

inline Space join(lib::AppState& state, const std::string& id, const std::string& name,
                  const std::vector<Channel>& channels) {
  Space out;
  auto pending = spaces::pending_or_create(*state.spaces);
  if (!pending) return out;
  if (!join_client(**pending, out, id, name, channels)) return out;
  if (!spaces::adopt_pending(*state.spaces, id)) return out;
  out.client = spaces::get(*state.spaces, id);
  return out;
}

inline spaces::ClientHandle join_space(lib::AppState& state, const std::string& id, const std::string& name,
                                       const std::vector<Channel>& channels) {
  return join(state, id, name, channels).client;
}

// A message of Eva's in `channel`, as the anchor hands it over.
inline bool eva_writes(Space& space, const std::string& channel, const std::string& text) {
  model::MsgContent m;
  m.text = text;
  auto ev = space.eva->msg(channel, space.keys[channel], 0, m.serialize());
  return client::ingest_events(*space.client, space.anchor->number({ev}), true).has_value();
}

}  // namespace apptest
