// The test anchor: plays the anchor of one or more spaces for devices connecting over a
// Connection, and obeys JSON commands. Everything it does is logged as one JSON object a line.
//
// Control stream = the first bidirectional stream of a connection; later ones are blob streams.
// Runs on one io_context thread, so the log's order is the order things happened in. Never
// logs a pairing code, K, X, a MAC or a SPAKE2 message; codes appear only in command replies.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/crypto/secret.h"
#include "tools/test-anchor/connection.h"
#include "tools/test-anchor/faults.h"
#include "tools/test-anchor/json_text.h"
#include "tools/test-anchor/keys.h"
#include "tools/test-anchor/space.h"

namespace test_anchor {

struct Options {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path state_dir;  // empty: a temporary folder, removed at exit
  std::vector<std::string> spaces;  // names; the first is the default space
  std::string host;
  std::vector<std::string> caps = {"avatars", "endpoints", "persons",
                                   "invites", "channel_ops", "rename_ai"};
  std::size_t batch = 500;
  bool backfill = false;
  std::vector<std::string> advertise;
  std::vector<std::pair<std::string, std::optional<std::string>>> faults;
};

inline constexpr std::uint64_t kMaxBlob = 1073741824;
inline constexpr std::size_t kMaxEventsBody = 4 * 1024 * 1024;
inline constexpr std::int64_t kDefaultInviteMinutes = 1440;
inline constexpr int kMaxPairFailures = 5;

class Anchor {
 public:
  Anchor(asio::any_io_executor ex, Options opts, std::ostream& out);
  ~Anchor();  // removes the temporary state folder, as remove_temporary_state() does
  // The program leaves with _Exit (its input thread may be blocked): it calls this first.
  void remove_temporary_state();

  // Loads or creates the anchor key and the spaces (in the state folder when one is given).
  base::Result<void> open();
  const KeyPair& anchor_key() const { return *anchor_key_; }
  // The key of the certificate presented: the anchor key, or a second one under other-key.
  const KeyPair& cert_key() const { return cert_key_ ? *cert_key_ : *anchor_key_; }
  // Where the endpoint listens; printed in the ready line and used in invite links.
  void set_bound(std::string address, std::uint16_t port);
  void print_ready();

  // A new connection from a device: served until it ends.
  void accept(std::shared_ptr<Connection> link);

  // One command line from standard input; prints its reply.
  void command(std::string_view line);
  bool quit_requested() const { return quit_; }
  // Quits without a command (the end of standard input).
  void quit();
  // Called once on quit: closes every connection.
  void shutdown();
  std::function<void()> on_quit;

  Space& space(std::size_t i) { return spaces_[i]; }

 private:
  struct Pairing {
    std::string space_id;
    std::string slot;
    crypto::Secret k;
  };
  struct Conn {
    explicit Conn(asio::any_io_executor ex) : wake(ex) {}
    int id = 0;
    std::shared_ptr<Connection> link;
    std::shared_ptr<Stream> control;
    std::string key;
    Space* space = nullptr;  // set by welcome
    std::string person;
    bool live = false;      // welcomed
    bool silent = false;    // sends nothing more
    bool vanished = false;
    bool finish_control = false;
    bool writing = false;
    std::deque<std::string> queue;  // frame bodies to send on the control stream
    asio::steady_timer wake;
    std::optional<Pairing> pairing;
  };
  using ConnPtr = std::shared_ptr<Conn>;

  // Connections and streams (anchor.cc).
  asio::awaitable<void> serve(ConnPtr c);
  asio::awaitable<void> read_control(ConnPtr c);
  asio::awaitable<void> write_control(ConnPtr c);
  void dispatch(const ConnPtr& c, const J& msg, const std::string& op);
  void send(const ConnPtr& c, OJ msg);
  // Queues a message already written out; `op` names it in the log, and the odd-json fault is
  // the caller's to apply.
  void send_text(const ConnPtr& c, const std::string& op, std::string body);
  void end_control(const ConnPtr& c);
  // Sends to every live connection of `s` but `except`.
  void broadcast(const Space& s, const OJ& msg, const Conn* except = nullptr);
  void send_presence(const Space& s);
  void send_history(const ConnPtr& c, const std::vector<const Stored*>& batch);
  Writing writing() const { return faults_.on("odd-json") ? Writing::odd : Writing::plain; }
  OJ directory_msg(const Space& s) const;
  OJ avatars_msg(const Space& s) const;
  OJ endpoints_msg(const Space& s) const;
  OJ receipts_msg(const std::map<std::string, std::uint64_t>& delivered,
                  const std::map<std::pair<std::string, std::string>, std::uint64_t>& reads) const;
  void directory_changed(Space& s, const Conn* except = nullptr);

  // The session messages (session.cc).
  void on_hello(const ConnPtr& c, const J& msg);
  void on_push(const ConnPtr& c, const J& msg);
  void on_receipt(const ConnPtr& c, const J& msg, const std::string& op);
  void on_invite(const ConnPtr& c, const J& msg, const std::string& op);
  void on_manage(const ConnPtr& c, const J& msg, const std::string& op);
  // Checks and stores events as a push does; the order numbers of new ones are appended to `added`.
  OJ check_events(Space& s, const J& events, std::vector<std::uint64_t>& added);
  void deliver(Space& s, const std::vector<std::uint64_t>& added, const Conn* except);
  base::Result<Invite> new_invite(Space& s, std::string name, std::string role,
                                  std::optional<std::string> person, std::int64_t ttl_min);
  Space* space_of_slot(const std::string& slot, Invite** inv);

  // Pairing (pairing.cc).
  void on_pair_start(const ConnPtr& c, const J& msg);
  void on_pair_finish(const ConnPtr& c, const J& msg);

  // Blob streams (blobs.cc).
  asio::awaitable<void> serve_blob(ConnPtr c, std::shared_ptr<Stream> s);
  asio::awaitable<void> blob_put(ConnPtr c, Stream& s, const J& req);
  asio::awaitable<std::string> receive_blob(Stream& s, const std::string& id, std::uint64_t size);
  asio::awaitable<void> blob_get(ConnPtr c, Stream& s, const J& req);
  asio::awaitable<void> blob_reply(const Conn& c, Stream& s, const char* op, const std::string& id,
                                   std::uint64_t size, OJ msg, std::string result);
  void log_blob(const Conn& c, const char* op, const std::string& id, std::uint64_t size,
                const std::string& result);

  // Commands (commands.cc).
  OJ run_command(const std::string& cmd, const J& args);
  Space* space_arg(const J& args);

  void log(OJ line);
  std::filesystem::path blob_dir() const { return root_ / "blobs"; }
  base::Result<void> save(Space& s);

  asio::any_io_executor ex_;
  Options opts_;
  std::ostream& out_;
  Faults faults_;
  std::filesystem::path root_;
  bool temp_root_ = false;
  std::optional<KeyPair> anchor_key_;
  std::optional<KeyPair> cert_key_;
  std::optional<KeyPair> other_space_key_;
  std::deque<Space> spaces_;  // never moves: connections point into it
  std::string bound_address_ = "127.0.0.1";
  std::uint16_t bound_port_ = 0;
  std::map<int, ConnPtr> conns_;
  int next_conn_ = 0;
  bool quit_ = false;
};

}  // namespace test_anchor
