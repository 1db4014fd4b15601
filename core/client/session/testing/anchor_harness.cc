/*
 * Starts the test-anchor program as a child process and gives tests ways to drive it and to read
 * what it did. A reader thread splits the child's stdout into lines and stores them in a LineLog.
 * `wait_for`, `command`, `lines` and `events` parse those lines as JSON on demand. Commands go to
 * the child's stdin and are matched to the reply line that names them. ClientLog hooks a sink into
 * the client logger, Runtime runs an io_context on its own thread for sessions, and the enrolling
 * helpers register a device with the anchor and write its metadata before reopening it.
 */
#include "core/client/session/testing/anchor_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/encoding.h"
#include "base/log.h"
#include "core/client/meta.h"
#include "core/client/session/quic_slots.h"
#include "core/client/session/session.h"

#include <boost/asio/detached.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include "core/store/rows.h"

namespace client::testing {

namespace fs = std::filesystem;

// A non-empty VOKRA_BIN wins. Otherwise the path is two levels above the running executable plus
// "bin", so /x/build/tests/t gives /x/build/bin. If the link cannot be read, it falls back to the
// relative "build/bin".
fs::path bin_dir() {
  if (const char* b = std::getenv("VOKRA_BIN"); b && *b) return b;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("build/bin") : self.parent_path().parent_path() / "bin";
}

// The process id plus a random number keeps names apart across parallel test processes and
// repeated calls. The folder is created at once, and the caller must remove it.
fs::path temp_folder(const std::string& prefix) {
  std::random_device rd;
  const fs::path p = fs::temp_directory_path() /
                     (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

// --- LineLog

void LineLog::add(std::string line) {
  {
    // The lock is scoped so that notify_all runs after it is released, and woken waiters do not
    // block straight away on the mutex.
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

std::size_t LineLog::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::vector<std::string> LineLog::lines() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can iterate while the reader thread keeps appending.
  return lines_;
}

std::string LineLog::at(std::size_t i) const {
  std::lock_guard lock(mu_);
  // Out-of-range indexes throw std::out_of_range from `at`.
  return lines_.at(i);
}

// Returns the index of the first matching line at or after `from`. `i` persists across wakeups, so
// lines already rejected are never tested again. On timeout a last scan catches lines added since
// the final wakeup, and spurious wakeups simply loop.
std::optional<std::size_t> LineLog::wait_for(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds timeout,
                                             std::size_t from) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  std::size_t i = from;
  for (;;) {
    for (; i < lines_.size(); ++i)
      if (match(lines_[i])) return i;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; i < lines_.size(); ++i)
        if (match(lines_[i])) return i;
      return std::nullopt;
    }
  }
}

// --- AnchorProcess

AnchorProcess::AnchorProcess(std::vector<std::string> args, fs::path state) {
  // An empty path means a fresh temp state that the destructor removes. A given path is left in
  // place, so a later AnchorProcess can restart on the same state.
  own_state_ = state.empty();
  state_ = own_state_ ? temp_folder("test-anchor-state") : state;
  args.push_back("--state");
  args.push_back(state_.string());
  // Close-on-exec, so that programs other threads start meanwhile hold no end of these pipes.
  int in[2], out[2];
  // On failure the constructor returns before forking: no child, no reader thread, and no ready
  // line.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  const std::string path = (bin_dir() / "test-anchor").string();
  // Built before the fork: the child of a threaded process may only make async-signal-safe
  // calls, and an allocation there can wait forever on a lock another thread held.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // In the child, stdin and stdout are replaced by the pipe ends. The dup2 copies do not carry
  // O_CLOEXEC, while the originals close at exec. `_exit(127)` reports a failed exec without
  // running the parent's exit handlers.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent closes the child's ends first, so a read on out_ returns 0 once the child exits.
  in_ = in[1];
  out_ = out[0];
  // Reads in chunks and cuts complete lines on '\n'. A partial line waits in `buf` for its
  // newline, and any unterminated tail left at EOF is dropped.
  reader_ = std::thread([this] {
    std::string buf;
    std::array<char, 65536> tmp{};
    for (;;) {
      const ssize_t n = ::read(out_, tmp.data(), tmp.size());
      if (n <= 0) break;
      buf.append(tmp.data(), static_cast<std::size_t>(n));
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        log_.add(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
  });
  // The ready line is kept whole, because port, key, short id and space are all read from it
  // later.
  ready_ = wait_for([](const Json& j) { return j.contains("ready"); }, 10s);
  EXPECT_FALSE(ready_.is_null()) << "test-anchor gave no ready line (" << path << ")";
}

// The child is killed and reaped before the reader is joined, so the reader's read hits EOF. out_
// is closed only after the join, so the thread never reads a closed descriptor.
AnchorProcess::~AnchorProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
  if (own_state_) {
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
}

// Missing fields in the ready line give 0 or an empty string.
std::uint16_t AnchorProcess::port() const { return ready_.value("port", std::uint16_t{0}); }
std::string AnchorProcess::anchor_key() const { return ready_.value("anchor_key", ""); }
std::string AnchorProcess::short_id() const { return ready_.value("short_id", ""); }
std::string AnchorProcess::space() const { return ready_.value("space", ""); }

// `from` is taken before the write, so the reply cannot slip past the search and no earlier reply
// to the same command is matched. A failed write or a timeout returns a null Json.
Json AnchorProcess::command(const Json& cmd, std::chrono::milliseconds timeout) {
  const std::size_t from = log_.size();
  const std::string text = cmd.dump() + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "write to test-anchor";
    return Json();
  }
  const std::string name = cmd.value("cmd", "");
  return wait_for([&](const Json& j) { return j.contains("reply") && j["reply"] == name; },
                  timeout, from);
}

// Lines that are not JSON are skipped. `found` holds the match because LineLog only returns its
// index, and `index` lets callers resume a search after it.
Json AnchorProcess::wait_for(const std::function<bool(const Json&)>& match,
                             std::chrono::milliseconds timeout, std::size_t from,
                             std::size_t* index) const {
  Json found;
  auto i = log_.wait_for(
      [&](const std::string& l) {
        Json j = Json::parse(l, nullptr, false);
        if (j.is_discarded() || !match(j)) return false;
        found = std::move(j);
        return true;
      },
      timeout, from);
  if (index && i) *index = *i;
  return i ? found : Json();
}

// Re-parses the whole log on every call, dropping lines that are not JSON.
std::vector<Json> AnchorProcess::lines() const {
  std::vector<Json> out;
  for (const auto& l : log_.lines()) {
    Json j = Json::parse(l, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<Json> AnchorProcess::events(const std::string& ev) const {
  std::vector<Json> out;
  for (auto& j : lines())
    if (j.is_object() && j.value("ev", "") == ev) out.push_back(std::move(j));
  return out;
}

// Closing stdin asks the child to end. Setting pid_ and in_ to -1 keeps the destructor from
// killing or closing again. The result is -1 when the child ended by a signal.
int AnchorProcess::finish() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- ClientLog

namespace {

// Stores only the message payload, without level or timestamp, so tests match on the text the
// client logged.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(std::shared_ptr<LineLog> log) : log_(std::move(log)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    log_->add(std::string(msg.payload.data(), msg.payload.size()));
  }
  // Nothing to flush: each message is stored as soon as it is logged.
  void flush_() override {}

 private:
  std::shared_ptr<LineLog> log_;
};

constexpr std::string_view kClientTarget = "vokra_core::client";

}  // namespace

// The level is only lowered, never raised. A logger at warn becomes info (or debug), while one
// already at trace stays at trace.
ClientLog::ClientLog(bool debug) : log_(std::make_shared<LineLog>()) {
  auto sink = std::make_shared<LineSink>(log_);
  auto logger = base::log::get(kClientTarget);
  logger->sinks().push_back(sink);
  const auto want = debug ? spdlog::level::debug : spdlog::level::info;
  if (logger->level() > want) logger->set_level(want);
  sink_ = sink;
}

ClientLog::~ClientLog() {
  auto logger = base::log::get(kClientTarget);
  auto& sinks = logger->sinks();
  // The element type is shared_ptr<sink>, so sink_ is cast to that type and only this instance's
  // sink is removed, by pointer identity.
  sinks.erase(std::remove(sinks.begin(), sinks.end(),
                          std::static_pointer_cast<spdlog::sinks::sink>(
                              std::static_pointer_cast<LineSink>(sink_))),
              sinks.end());
}

std::optional<std::size_t> ClientLog::wait_for(const std::string& text,
                                               std::chrono::milliseconds timeout,
                                               std::size_t from) const {
  // A substring match, so callers pass any fragment of the message.
  return log_->wait_for([&](const std::string& l) { return l.find(text) != std::string::npos; },
                        timeout, from);
}

bool ClientLog::contains(const std::string& text) const { return count(text) > 0; }

std::size_t ClientLog::count(const std::string& text) const {
  std::size_t n = 0;
  // Counts lines, not occurrences: a line holding the text twice adds 1.
  for (const auto& l : log_->lines()) n += l.find(text) != std::string::npos;
  return n;
}

// --- Runtime

Runtime::Runtime() : work_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}

// Dropping the work guard lets `run` return once pending work ends. After up to 5 s the io_context
// is stopped anyway, so the thread can be joined.
Runtime::~Runtime() {
  work_.reset();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  io.stop();
  thread_.join();
}

// The client is marked as left before waiting. Without a QUIC endpoint there is nothing to wait
// for, and a wait that exceeds 5 s is ignored.
void stop_client(Runtime& rt, Client& c) {
  auto ep = quic_of(c.endpoint.get());
  mark_left(c);
  if (!ep) return;
  auto idle = boost::asio::co_spawn(rt.io, ep->wait_idle(), boost::asio::use_future);
  idle.wait_for(5s);
}

// --- enrolling

std::optional<std::string> meta(Client& c, std::string_view key) {
  // Runs under the store mutex. A failed read and a missing key both give nullopt.
  std::lock_guard lock(c.store_mutex());
  auto v = store::meta_get(c.db(), key);
  return v ? *v : std::nullopt;
}

void put_meta(Client& c, std::string_view key, std::string_view value) {
  std::lock_guard lock(c.store_mutex());
  // A failed write is recorded as a non-fatal failure, and the test goes on.
  auto r = store::meta_put(c.db(), key, value);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
}

std::string enroll_client(AnchorProcess& anchor, Client& c, const std::string& name,
                          const std::string& role, std::optional<std::string> person) {
  // With `person`, the device joins that existing person. Otherwise the anchor creates a new
  // person from name and role.
  Json cmd = {{"cmd", "enroll"},
              {"key", c.device_key()},
              {"boxkey", base::hex_encode(c.keys().box_public)},
              {"device_name", name}};
  if (person) {
    cmd["person"] = *person;
  } else {
    cmd["name"] = name;
    cmd["role"] = role;
  }
  Json r = anchor.command(cmd);
  // An empty person id tells `enroll` that enrolling failed.
  if (!r.value("ok", false)) {
    ADD_FAILURE() << "enroll: " << r.dump();
    return "";
  }
  const std::string id = r.value("person", "");
  // The anchor's space, the person id and the directory are stored as the reply gave them, and the
  // anchor list holds only this anchor's address.
  put_meta(c, kMetaSpace, r["space"].dump());
  put_meta(c, kMetaPerson, id);
  put_meta(c, kMetaDirectory, r["directory"].dump());
  put_meta(c, kMetaAnchorAddrs, Json::array({anchor.addr()}).dump());
  return id;
}

Enrolled enroll(AnchorProcess& anchor, const fs::path& folder, const std::string& name,
                const std::string& role, std::optional<std::string> person) {
  Enrolled out;
  out.folder = folder;
  OpenParams params{folder, name, "linux", "Vokra test"};
  auto first = open(params);
  if (!first) {
    ADD_FAILURE() << "open " << folder << ": " << first.error().display();
    return out;
  }
  out.key = (*first)->device_key();
  out.person = enroll_client(anchor, **first, name, role, std::move(person));
  // On failure `client` stays null, so a caller's ASSERT_TRUE(x.client) stops the test.
  if (out.person.empty()) return out;
  // The first client is released before the same folder is opened again.
  first->reset();
  // Reopened, so that the state and the cached directory come from the store as at start-up.
  auto again = open(params);
  if (!again) {
    ADD_FAILURE() << "reopen " << folder << ": " << again.error().display();
    return out;
  }
  out.client = *again;
  return out;
}

Enrolled enroll_in_data(AnchorProcess& anchor, const fs::path& data, const std::string& name,
                        const std::string& role, std::optional<std::string> person) {
  // The folder name is fixed, so each data folder holds a single space.
  const std::string dir = "spaces/00000000000000a1";
  // The keys are protected under the data folder named by VOKRA_DATA when they are made.
  const char* before = std::getenv("VOKRA_DATA");
  // The previous VOKRA_DATA, or its absence, is restored after enrolling.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("VOKRA_DATA", data.c_str(), 1);
  auto e = enroll(anchor, data / dir, name, role, std::move(person));
  if (saved) {
    ::setenv("VOKRA_DATA", saved->c_str(), 1);
  } else {
    ::unsetenv("VOKRA_DATA");
  }
  // Lists the enrolled space under that folder in the data folder's index.
  std::ofstream(data / "spaces.json") << R"({"v":1,"spaces":[{"id":")" << anchor.space()
                                      << R"(","dir":")" << dir << R"(","added":1}]})";
  return e;
}

// The SQL goes through a script file on stdin, so quotes inside it need no shell escaping. Reads
// use -readonly and discard stderr, so a failing read yields an empty string. Writes return their
// errors in the output.
std::string sqlite(const fs::path& db, const std::string& sql, bool write) {
  const fs::path script = temp_folder("sqlite") / "q.sql";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(sql.c_str(), f);
    std::fputs(";\n", f);
    std::fclose(f);
  }
  const std::string cmd = std::string(write ? "sqlite3 '" : "sqlite3 -readonly '") + db.string() +
                          "' < '" + script.string() + "'" + (write ? " 2>&1" : "");
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  std::error_code ec;
  fs::remove_all(script.parent_path(), ec);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Consumes every pending event and keeps only connection states. Events of any other kind are lost
// to the caller.
std::vector<ConnectionState> drain_states(base::sync::Receiver<UiEvent>& rx) {
  std::vector<ConnectionState> out;
  while (auto r = rx.try_receive()) {
    if (auto* ev = std::get_if<UiEvent>(&*r))
      if (auto* conn = std::get_if<ui::Connection>(ev)) out.push_back(conn->state);
  }
  return out;
}

void start_session(Runtime& rt, const std::shared_ptr<Client>& c) {
  // Detached: nothing waits for the session, which ends through stop_client.
  boost::asio::co_spawn(rt.io, run_session(c), boost::asio::detached);
}

// The condition is checked at least once, even with a zero timeout. The result is false only after
// a check made at or past the deadline fails.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

ToolRun run_tool(const std::filesystem::path& data, const std::string& args) {
  // stderr goes to a file beside the data folder and is read back after the tool exits.
  const std::filesystem::path err = data.parent_path() / "stderr.txt";
  const std::string cmd = "VOKRA_DATA='" + data.string() + "' '" +
                          (bin_dir() / "vokra-core-tool").string() + "' " + args + " 2>'" +
                          err.string() + "'";
  ToolRun r;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    const int status = ::pclose(p);
    // The exit code is -1 when the tool ended by a signal.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (std::FILE* f = std::fopen(err.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) r.err.append(buf, n);
    std::fclose(f);
  }
  return r;
}

}  // namespace client::testing
