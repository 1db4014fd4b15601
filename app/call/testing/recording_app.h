// An application handle with no windows that keeps the names of the events it is told, for
// call control's tests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/app_handle.h"

namespace call::testing {

// Runs posted work at once on the caller's thread and records each emitted event's name and time.
// Tests can then check what was told, and in what order, without an event loop.
class EventLog final : public shell::Host {
 public:
  bool on_main_thread() const override { return true; }
  // fn runs before post returns, so whatever a posted task does is already done when the caller
  // continues.
  bool post(std::function<void()> fn) override {
    fn();
    return true;
  }
  // The delay is ignored and the task runs at once, so a timer fires without any wait.
  bool post_after(std::chrono::milliseconds, std::function<void()> fn) override {
    fn();
    return true;
  }
  // The payload is dropped. The mutex serializes appends that come from several threads, and it
  // keeps the two vectors the same length.
  void emit_now(const std::string& name, const std::string&) override {
    std::lock_guard lock(mu_);
    names_.push_back(name);
    times_.push_back(std::chrono::steady_clock::now());
  }
  shell::NativeWindow* find(std::string_view, std::optional<std::uint64_t>) override { return nullptr; }
  std::optional<std::uint64_t> id_of(std::string_view) override { return std::nullopt; }
  // Creating a window always fails, so find and id_of never have a window to report.
  std::pair<std::optional<std::uint64_t>, std::string> create(const shell::WindowSpec&) override {
    return {std::nullopt, "sin ventanas"};
  }
  void exit(int) override {}
  std::shared_ptr<lib::AppState> state() const override { return nullptr; }

  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  // When each of them was told.
  std::vector<std::chrono::steady_clock::time_point> times() {
    // Returns a copy taken under the lock, so the caller can read it while events keep arriving.
    std::lock_guard lock(mu_);
    return times_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    names_.clear();
    times_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace call::testing
