// End-to-end test helpers: build/bin/test-anchor as a child process, its JSON log followed by a
// thread of its own, devices enrolled through its `enroll` command, the client module's log
// captured, and a runtime thread on which sessions run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/client/client.h"

namespace client::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The folder of the programs: $VOKRA_BIN, else bin/ beside the tests' folder.
std::filesystem::path bin_dir();
// A fresh folder under the system's temporary folder.
std::filesystem::path temp_folder(const std::string& prefix);

// A line-oriented text log followed from another thread, searched by tests.
class LineLog {
 public:
  void add(std::string line);
  std::size_t size() const;
  std::vector<std::string> lines() const;
  // The index of the first line at or after `from` for which `match` holds, waiting up to
  // `timeout` for it.
  std::optional<std::size_t> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout, std::size_t from = 0) const;
  std::string at(std::size_t i) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class AnchorProcess {
 public:
  // Starts the program with `args` and --state (a temporary folder, removed at the end, unless
  // `state` is given); waits up to 10 s for its ready line. `ok()` tells whether it came.
  explicit AnchorProcess(std::vector<std::string> args = {}, std::filesystem::path state = {});
  ~AnchorProcess();
  AnchorProcess(const AnchorProcess&) = delete;
  AnchorProcess& operator=(const AnchorProcess&) = delete;

  bool ok() const { return !ready_.is_null(); }
  const Json& ready() const { return ready_; }
  std::uint16_t port() const;
  std::string anchor_key() const;
  std::string short_id() const;
  std::string space() const;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
  const std::filesystem::path& state() const { return state_; }

  // Writes one command line and waits for its reply (null after `timeout`).
  Json command(const Json& cmd, std::chrono::milliseconds timeout = 10s);
  // The first log line at or after `from` that matches; null after `timeout`.
  Json wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout,
                std::size_t from = 0, std::size_t* index = nullptr) const;
  // Log lines with this "ev".
  std::vector<Json> events(const std::string& ev) const;
  std::vector<Json> lines() const;
  std::size_t line_count() const { return log_.size(); }

  // Ends standard input and waits for the exit status (-1 when it did not exit normally).
  int finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::filesystem::path state_;
  bool own_state_ = false;
  std::thread reader_;
  LineLog log_;
  Json ready_;
};

// The client module's log: every line from the moment of construction, at info level and up
// (debug when asked).
class ClientLog {
 public:
  explicit ClientLog(bool debug = false);
  ~ClientLog();
  std::vector<std::string> lines() const { return log_->lines(); }
  std::size_t size() const { return log_->size(); }
  // Waits for a line containing `text`; its index.
  std::optional<std::size_t> wait_for(const std::string& text, std::chrono::milliseconds timeout,
                                       std::size_t from = 0) const;
  bool contains(const std::string& text) const;
  std::size_t count(const std::string& text) const;

 private:
  std::shared_ptr<LineLog> log_;
  std::shared_ptr<void> sink_;
};

// An io_context on a thread of its own; sessions and their QUIC endpoints run there.
class Runtime {
 public:
  Runtime();
  // Lets what is queued finish (up to 5 s), then stops.
  ~Runtime();
  boost::asio::io_context io;
  boost::asio::any_io_executor executor() { return io.get_executor(); }

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct Enrolled {
  std::filesystem::path folder;
  std::shared_ptr<Client> client;
  std::string person;
  std::string key;  // the device key, hex
};

// A device in a fresh data folder `folder`: its keys are made, the anchor enrols them (as a new
// person `name` with `role`, or as another device of `person`), the space store gets meta
// space, person, directory and anchor_addrs [the anchor's address], and the space is opened as
// a Client (state connecting, nothing started). Fails the test on any error (null client).
Enrolled enroll(AnchorProcess& anchor, const std::filesystem::path& folder,
                const std::string& name, const std::string& role = "member",
                std::optional<std::string> person = std::nullopt);

// enroll() into a data folder of vokra-core-tool's own: the store in data/spaces/<dir>,
// spaces.json listing the space, and the device keys protected by that folder's key file, so
// that the tool run with VOKRA_DATA=`data` opens them.
Enrolled enroll_in_data(AnchorProcess& anchor, const std::filesystem::path& data,
                        const std::string& name, const std::string& role = "member",
                        std::optional<std::string> person = std::nullopt);

// Leaves the space (closing the live connection and the endpoint with "left") and waits up to
// 5 s for the endpoint to have no connection, so that nothing of it outlives the test.
void stop_client(Runtime& rt, Client& c);

// Enrols an already open client's keys and stores the same meta values as enroll(); the
// person id, or "" after a failure (reported to the test).
std::string enroll_client(AnchorProcess& anchor, Client& c, const std::string& name,
                          const std::string& role = "member",
                          std::optional<std::string> person = std::nullopt);

// Meta values of a client's store, read and written under its store lock.
std::optional<std::string> meta(Client& c, std::string_view key);
void put_meta(Client& c, std::string_view key, std::string_view value);
// The sqlite3 program's output for `sql` on a store file, lines joined with "\n"; read-only
// unless `write`, which also returns what the program reports on standard error.
std::string sqlite(const std::filesystem::path& db, const std::string& sql, bool write = false);

// The connection states announced on `rx` since the last call, in order.
std::vector<ConnectionState> drain_states(base::sync::Receiver<UiEvent>& rx);
// Starts the space's session on the runtime, not waited for.
void start_session(Runtime& rt, const std::shared_ptr<Client>& c);

// Polls `cond` every 10 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// One run of build/bin/vokra-core-tool on the data folder `data`: exit code, stdout, stderr.
struct ToolRun {
  int code = -1;
  std::string out, err;
};
ToolRun run_tool(const std::filesystem::path& data, const std::string& args);

}  // namespace client::testing
