// What the tests of build/bin/screen-peer share: identity files, the program started with its
// log on the same output as its JSON lines, and waits for the lines it prints.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json/value.h"
#include "net/identity/generate.h"
#include "net/internet/testing/child.h"

namespace peer_test {

using internet::testing::Child;
using namespace std::chrono_literals;

inline std::string program() {
  const char* bin = std::getenv("VOKRA_BIN");
  return std::string(bin ? bin : "build/bin") + "/screen-peer";
}

// A fresh device identity in a file of its own, removed at the end; `device` is its key in
// lower-case hex, as the host's permission check and a viewer's --device name it.
struct IdentityFile {
  std::string path;
  std::string device;
  crypto::PublicKey key{};
  explicit IdentityFile(const std::string& name) {
    // A name of its own even beside tests in other PID namespaces, where process ids repeat.
    std::string pattern = ::testing::TempDir() + "screen-peer-" + name + "-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    EXPECT_GE(fd, 0) << pattern;
    if (fd < 0) return;
    ::close(fd);
    path = pattern;
    auto id = identity::generate_identity_pkcs8();
    EXPECT_TRUE(id);
    if (!id) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(id->pkcs8.data()), static_cast<std::streamsize>(id->pkcs8.size()));
    key = id->network.public_key;
    device = base::hex_encode(key);
  }
  ~IdentityFile() { std::remove(path.c_str()); }
  IdentityFile(const IdentityFile&) = delete;
  IdentityFile& operator=(const IdentityFile&) = delete;
};

// screen-peer with `args`, its standard error on its standard output; `prefix` runs it through
// another program first ("lab-exec siteA").
inline base::Result<std::unique_ptr<Child>> start_peer(const std::vector<std::string>& args,
                                                       const std::string& prefix = "") {
  std::vector<std::string> sh{"-c", "exec " + prefix + R"( "$0" "$@" 2>&1)", program()};
  sh.insert(sh.end(), args.begin(), args.end());
  return Child::start("/bin/sh", sh, true);
}

// The first line, the first included, that holds `text`; "" when none came within `limit`.
inline std::string first_with(const Child& c, const std::string& text, std::chrono::milliseconds limit = 10s) {
  if (c.first_line().find(text) != std::string::npos) return c.first_line();
  return c.wait_line([&](const std::string& l) { return l.find(text) != std::string::npos; }, limit);
}

// Whether `n` kept lines holding `text` came within `limit`.
inline bool lines_with(const Child& c, const std::string& text, std::size_t n, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    std::size_t found = 0;
    for (const auto& l : c.lines()) found += l.find(text) != std::string::npos;
    if (found >= n) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Everything it printed, for a failure's message.
inline std::string all_lines(const Child& c) {
  std::string out = c.first_line();
  for (const auto& l : c.lines()) out += "\n" + l;
  return out;
}

// A line answering `command`, asked again every 100 ms until one passes `good`.
inline std::string ask_until(Child& c, const std::string& command,
                             const std::function<bool(const std::string&)>& good,
                             std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < end) {
    c.write_line(command);
    std::this_thread::sleep_for(100ms);
    const auto lines = c.lines();
    for (; seen < lines.size(); ++seen) {
      if (good(lines[seen])) return lines[seen];
    }
  }
  return "";
}

// A line answering `command`, asked again every 100 ms until it holds `text`.
inline std::string ask_until(Child& c, const std::string& command, const std::string& text,
                             std::chrono::milliseconds limit = 10s) {
  return ask_until(
      c, command, [&](const std::string& l) { return l.find(text) != std::string::npos; }, limit);
}

// A number member of a line's object; 0 when there is none.
inline std::uint64_t member(const std::string& line, std::string_view key) {
  auto v = json::Value::from_str(line);
  const auto* m = v && v->is_object() ? v->find(key) : nullptr;
  return m && m->is_number() ? m->as_number().u64() : 0;
}

// The last kept line that starts with `prefix`, or "".
inline std::string last_with(const Child& c, std::string_view prefix) {
  std::string last;
  for (const auto& l : c.lines()) {
    if (l.starts_with(prefix)) last = l;
  }
  return last;
}

// The first count line of a viewer with at least `n` packets, else its last one.
inline std::string counted(const Child& c, std::uint64_t n, std::chrono::milliseconds limit = 20s) {
  const auto enough = [&](const std::string& l) {
    return l.starts_with(R"({"packets":)") && member(l, "packets") >= n;
  };
  const auto line = c.wait_line(enough, limit);
  return line.empty() ? last_with(c, R"({"packets":)") : line;
}

// The JSON object of a line, or an empty object.
inline json::Value parsed(const std::string& line) {
  auto v = json::Value::from_str(line);
  return v && v->is_object() ? *v : json::Value::object();
}

// The standard output of a shell command, and its exit code in `code`.
inline std::string output_of(const std::string& cmd, int* code = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (code) *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace peer_test
