// Test helpers: an anchor on an io_context of its own with its log captured, devices talking to
// it over in-memory connections, and python3 for independent checks.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tools/test-anchor/anchor.h"
#include "tools/test-anchor/frames.h"
#include "tools/test-anchor/memory_transport.h"
#include "tools/test-anchor/test_python.h"

namespace test_anchor::testing {

inline std::string trim_nl(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class Harness {
 public:
  explicit Harness(Options opts = {})
      : work_(asio::make_work_guard(ioc)),
        anchor(std::make_unique<Anchor>(ioc.get_executor(), std::move(opts), out)) {
    auto r = anchor->open();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    anchor->set_bound("127.0.0.1", 4433);
  }

  // Runs everything that is ready.
  void settle() {
    while (ioc.poll() > 0) {
    }
  }

  // Every log line so far.
  std::vector<J> lines() const {
    std::vector<J> v;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) v.push_back(J::parse(l));
    return v;
  }
  // Log lines with "ev" == ev since the start.
  std::vector<J> events(const std::string& ev) const {
    std::vector<J> v;
    for (auto& l : lines())
      if (l.value("ev", "") == ev) v.push_back(l);
    return v;
  }

  // Runs a command given as JSON text; returns its reply.
  J command(const std::string& line) {
    anchor->command(line);
    settle();
    J last;
    for (auto& l : lines())
      if (l.contains("reply")) last = l;
    return last;
  }

  Space& space() { return anchor->space(0); }

  asio::io_context ioc;
  std::ostringstream out;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;

 public:
  std::unique_ptr<Anchor> anchor;
};

// A device: its key pair, a connection to the anchor and the frames received on its control
// stream.
class TestDevice {
  Harness& h_;
  std::shared_ptr<std::deque<std::string>> frames_ = std::make_shared<std::deque<std::string>>();
  std::shared_ptr<std::vector<std::string>> history_ =
      std::make_shared<std::vector<std::string>>();
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);

 public:
  TestDevice(Harness& h, KeyPair key)
      : h_(h), key(std::move(key)),
        conn(std::make_shared<MemoryConnection>(h.ioc.get_executor(), this->key.public_hex())) {
    h.anchor->accept(conn);
    control = conn->open_stream();
    asio::co_spawn(h.ioc, read_loop(control, frames_, history_, ended_), asio::detached);
    h.settle();
  }
  explicit TestDevice(Harness& h) : TestDevice(h, KeyPair::generate()) {}

  std::string key_hex() const { return key.public_hex(); }
  std::string boxkey() const { return ghost_boxkey(key.seed()); }

  // Enrolls this device as a new person; returns the person id.
  std::string enroll(const std::string& name, const std::string& role = "member") {
    J cmd = {{"cmd", "enroll"}, {"key", key_hex()}, {"boxkey", boxkey()},
             {"name", name},    {"role", role}};
    J r = h_.command(dump(cmd));
    EXPECT_TRUE(r.value("ok", false)) << dump(r);
    person = r.value("person", "");
    return person;
  }

  void send_text(const std::string& body) {
    auto s = control;
    asio::co_spawn(
        h_.ioc, [s, body]() -> asio::awaitable<void> { (void)co_await write_frame(*s, body); },
        asio::detached);
    h_.settle();
  }
  void send(const J& msg) { send_text(dump(msg)); }

  // Frames received and not yet taken, parsed.
  std::vector<J> take() {
    h_.settle();
    std::vector<J> v;
    for (auto& f : *frames_) v.push_back(J::parse(f));
    frames_->clear();
    return v;
  }
  // The ops of take().
  std::vector<std::string> take_ops() {
    std::vector<std::string> ops;
    for (auto& m : take()) ops.push_back(m.value("op", ""));
    return ops;
  }
  // The one message with this op among those taken now; fails the test when there is none.
  J take_op(const std::string& op) {
    for (auto& m : take())
      if (m.value("op", "") == op) return m;
    ADD_FAILURE() << "no " << op;
    return J();
  }
  // The text of the last frame received with this op, as it came (member order kept).
  std::string text_of(const std::string& op) {
    h_.settle();
    for (auto it = history_->rbegin(); it != history_->rend(); ++it)
      if (J::parse(*it).value("op", "") == op) return *it;
    ADD_FAILURE() << "no " << op;
    return "{}";
  }
  bool control_ended() {
    h_.settle();
    return *ended_;
  }

  void hello(std::uint64_t cursor = 0) {
    send({{"op", "hello"}, {"proto", 1}, {"app", "Vokra 0.5.3"}, {"cursor", cursor},
          {"caps", {"avatars", "endpoints"}}});
  }

  // A blob exchange on a new stream: request, raw bytes, finish; returns the reply frame's text
  // and the bytes after it.
  std::pair<std::string, std::string> blob(const J& req, const std::string& bytes = "") {
    auto s = conn->open_stream();
    auto result = std::make_shared<std::pair<std::string, std::string>>();
    asio::co_spawn(
        h_.ioc,
        [s, req, bytes, result]() -> asio::awaitable<void> {
          std::string out = encode_frame(dump(req)) + bytes;
          (void)co_await s->write_all(as_bytes(out));
          (void)co_await s->finish();
          FrameRead f = co_await read_frame(*s);
          result->first = f.kind == FrameRead::frame ? f.body : "";
          std::array<std::uint8_t, 65536> buf{};
          for (;;) {
            auto n = co_await s->read_some(buf);
            if (!n || *n == 0) break;
            result->second.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
        },
        asio::detached);
    h_.settle();
    return *result;
  }

  KeyPair key;
  std::shared_ptr<MemoryConnection> conn;
  std::shared_ptr<Stream> control;
  std::string person;

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<Stream> s,
                                         std::shared_ptr<std::deque<std::string>> frames,
                                         std::shared_ptr<std::vector<std::string>> history,
                                         std::shared_ptr<bool> ended) {
    for (;;) {
      FrameRead f = co_await read_frame(*s);
      if (f.kind != FrameRead::frame) break;
      history->push_back(f.body);
      frames->push_back(std::move(f.body));
    }
    *ended = true;
  }
};

}  // namespace test_anchor::testing
