// A test fixture for the command table: an application state in a temp folder, a recording
// shell host and the real dispatch, with sync rows answered at once and async rows awaited.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/dispatch.h"
#include "app/lib/testing_app.h"

namespace apptest {

// The whole file, or "" when it cannot be read.
inline std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DispatchTest : public ::testing::Test {
 protected:
  using Answer = shell::Reply::Answer;

  DispatchTest()
      : state_(new_state(dir_.path())),
        host_(std::make_shared<RecordingHost>(state_)),
        app_(std::make_shared<shell::AppHandle>(host_)) {}

  // The row's answer: at once for sync and inline rows, within `wait` for async ones.
  Answer call(const std::string& name, const std::string& args = "{}",
              std::chrono::seconds wait = std::chrono::seconds(20)) {
    auto got = std::make_shared<std::promise<Answer>>();
    shell::CommandCall c;
    c.name = name;
    auto v = json::Value::from_str(args);
    EXPECT_TRUE(v) << args;
    c.args = v ? *v : json::Value();
    c.app = app_;
    c.reply = shell::Reply([got](Answer a) { got->set_value(std::move(a)); });
    auto done = got->get_future();
    EXPECT_TRUE(commands::dispatch(std::move(c))) << name;
    if (done.wait_for(wait) != std::future_status::ready) return Answer{false, "sin respuesta"};
    return done.get();
  }
  // The answer as the test mode prints it: the text, then " ok" or " err".
  std::string said(const std::string& name, const std::string& args) {
    Answer a = call(name, args);
    return a.text + (a.ok ? " ok" : " err");
  }

  TempDir dir_;
  std::shared_ptr<lib::AppState> state_;
  std::shared_ptr<RecordingHost> host_;
  std::shared_ptr<shell::AppHandle> app_;
};

}  // namespace apptest
