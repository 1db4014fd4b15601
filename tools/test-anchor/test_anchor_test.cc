// The test-anchor program end to end: started as a process, driven on standard input, and
// spoken to over real QUIC on loopback by a tiny client writing hand-made frames.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto/signing_key.h"
#include "net/identity/identity.h"
#include "net/transport/transport.h"
#include "tools/test-anchor/json_text.h"
#include "tools/test-anchor/keys.h"
#include "tools/test-anchor/test_python.h"

namespace test_anchor::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

// Splits on newlines. A trailing newline adds no empty entry, so python output maps to one entry
// per printed line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::string b3sum(const fs::path& p) {
  const std::string out = python(
      "import subprocess,sys\n"
      "print(subprocess.run(['b3sum','--no-names',sys.argv[1]],capture_output=True,text=True)"
      ".stdout.strip())\n",
      {p.string()});
  // With --no-names, the first line is the bare hash, which the blob tests use as the id.
  return lines_of(out).at(0);
}

// The program, with pipes to its standard input and output.
class AnchorProcess {
 public:
  explicit AnchorProcess(std::vector<std::string> args) {
    int in[2], out[2];
    // O_CLOEXEC keeps stray pipe ends out of the child. The dup2 copies on fds 0 and 1 do not
    // carry the flag, so they survive execv.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Built before the fork: the child of a threaded process must not allocate.
    const char* bin = std::getenv("VOKRA_BIN");
    // VOKRA_BIN overrides the folder holding the binary; build/bin is the default.
    const std::string path = std::string(bin ? bin : "build/bin") + "/test-anchor";
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    // In the child, _exit skips atexit handlers and gtest teardown if execv fails; 127 marks a
    // failed exec.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of stdin and the read end of stdout.
    in_ = in[1];
    out_ = out[0];
    // Blocks until the first output line, which the program prints once it is listening.
    ready = J::parse(line());
  }
  ~AnchorProcess() {
    // A process still running here, because finish was never called, is killed and reaped so no
    // zombie outlives the test.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // finish sets in_ to -1 after closing it, so it is not closed twice.
    if (in_ >= 0) ::close(in_);
    ::close(out_);
  }

  // The next line of standard output; "" after 10 s without one.
  std::string line() {
    for (;;) {
      // buf_ keeps partial reads between calls; each complete line returned is also recorded in
      // seen_.
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        seen_.push_back(l);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      // Times out after 10000 ms; a timeout or poll error yields "".
      if (::poll(&p, 1, 10000) <= 0) return "";
      char tmp[65536];
      const ssize_t n = ::read(out_, tmp, sizeof tmp);
      // End of file or a read error also yields "".
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // Reads lines until one matches; returns it (null after the timeout).
  J until(const std::function<bool(const J&)>& match) {
    for (;;) {
      const std::string l = line();
      // An empty line counts as a timeout, so a real blank output line also ends the wait.
      if (l.empty()) return J();
      J j = J::parse(l);
      if (match(j)) return j;
    }
  }
  J command(const J& cmd) {
    const std::string text = dump(cmd) + "\n";
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Output lines that are not the reply to this command, such as log events, are skipped.
    return until([&](const J& j) { return j.value("reply", "") == cmd["cmd"]; });
  }
  // Ends standard input and waits for the exit status.
  int finish() {
    ::close(in_);
    in_ = -1;
    // Drains stdout to end of file before waitpid, so the child never blocks on a full pipe while
    // exiting.
    while (!line().empty()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // -1 when the process ended by a signal rather than by exiting.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::vector<std::string>& seen() const { return seen_; }

  J ready;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::vector<std::string> seen_;
};

// The client side runs on its own thread, as a device's would, so its QUIC stack answers the
// anchor while the test waits on the anchor's output.
class ClientThread {
 public:
  // io, work_ and thread_ are built in declaration order, so the thread starts with both the
  // context and the guard in place. The guard keeps run from returning while idle.
  ClientThread() : work_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  // Runs until the devices' endpoints are gone, so nothing of theirs is left behind.
  ~ClientThread() {
    // Once the guard is dropped, run returns after the remaining work finishes, and join waits for
    // it.
    work_.reset();
    thread_.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  // Blocks the caller on the future. It must not be called from io's own thread, or get would wait
  // on itself.
  return asio::co_spawn(io, std::move(aw), asio::use_future).get();
}

// A 4-byte big-endian length prefix: a 300-byte body gets 00 00 01 2C.
std::string frame(const std::string& body) {
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f + body;
}

asio::awaitable<std::string> read_body(quic::RecvStream& r) {
  std::array<std::uint8_t, 4> len{};
  auto n = co_await r.read_exact(len);
  // A short or failed read gives "", which callers cannot tell apart from an empty body.
  if (!n || *n < 4) co_return "";
  const std::size_t size = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) |
                           (std::size_t{len[2]} << 8) | len[3];
  std::string body(size, '\0');
  auto m = co_await r.read_exact(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()), size));
  if (!m || *m < size) co_return "";
  co_return body;
}

// A device over QUIC: its key, its connection and its control stream.
class QuicDevice {
 public:
  QuicDevice(asio::io_context& io, std::uint16_t port, KeyPair key = KeyPair::generate())
      : key(std::move(key)), io_(io) {
    // The device identity is derived from the KeyPair seed, so the key the anchor sees is
    // key.public_hex().
    const crypto::Secret pkcs8 = crypto::pkcs8_v1_from_seed(this->key.seed());
    auto id = identity::identity_from_pkcs8(pkcs8.span());
    EXPECT_TRUE(id);
    // A local port of 0 lets the system pick one; the idle timeout is 6 s.
    auto ep = transport::client_endpoint(io.get_executor(), *id,
                                         udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                         "vokra/1", transport::KeepAlive{},
                                         transport::IdleTimeout{6s});
    EXPECT_TRUE(ep);
    ep_ = *ep;
    const udp::endpoint remote(asio::ip::make_address("127.0.0.1"), port);
    auto c = run(io, transport::connect(*ep_, remote));
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    conn = c->connection;
    // connect reports the peer's key, recorded so tests can compare it with the ready line's
    // anchor_key.
    anchor_key = hex(c->key);
    // The first bidirectional stream opened becomes the control stream.
    auto s = run(io, conn->open_bi());
    EXPECT_TRUE(s);
    control = std::move(*s);
  }
  ~QuicDevice() {
    if (conn) conn->close(0, "bye");
    conn.reset();
    control = {};
    // Waiting for the endpoint to go idle leaves no pending work of this device on the shared
    // io_context.
    ep_->close(0, "bye");
    run(io_, ep_->wait_idle());
  }
  std::string key_hex() const { return key.public_hex(); }

  void send(const J& msg) {
    const std::string f = frame(dump(msg));
    auto r = run(io_, control.send.write(as_bytes(f)));
    EXPECT_TRUE(r);
  }
  // The next frame on the control stream, parsed; null after 5 s.
  J recv() {
    using namespace asio::experimental::awaitable_operators;
    auto body = run(io_, [this]() -> asio::awaitable<std::string> {
      asio::steady_timer t(co_await asio::this_coro::executor, 5s);
      // Races the read against a 5 s timer; the || operator cancels the loser, and index 0 means
      // the read finished first.
      auto r = co_await (read_body(control.recv) || t.async_wait(asio::use_awaitable));
      co_return r.index() == 0 ? std::get<0>(r) : std::string();
    }());
    return body.empty() ? J() : J::parse(body);
  }
  J recv_op(const std::string& op) {
    // Skips at most 20 frames with other ops; returns null on a timeout or when none of them
    // match.
    for (int i = 0; i < 20; ++i) {
      J m = recv();
      if (m.is_null() || m.value("op", "") == op) return m;
    }
    return J();
  }
  void hello(std::uint64_t cursor = 0) {
    send({{"op", "hello"}, {"proto", 1}, {"app", "Vokra 0.5.3"}, {"cursor", cursor},
          {"caps", {"avatars", "endpoints"}}});
  }
  // A blob exchange on a new stream: the reply frame's text and the raw bytes after it.
  std::pair<std::string, std::string> blob(const J& req, const std::string& bytes = "") {
    // Each exchange uses a fresh stream: request frame, raw bytes, then finish. The reply is read
    // as one frame plus everything after it, up to 2 << 20 bytes (2 MiB).
    return run(io_, [this, req, bytes]() -> asio::awaitable<std::pair<std::string, std::string>> {
      auto s = co_await conn->open_bi();
      if (!s) co_return std::pair<std::string, std::string>{};
      const std::string out = frame(dump(req)) + bytes;
      (void)co_await s->send.write(as_bytes(out));
      (void)co_await s->send.finish();
      std::pair<std::string, std::string> result;
      result.first = co_await read_body(s->recv);
      auto rest = co_await s->recv.read_to_end(2 << 20);
      if (rest) result.second.assign(rest->begin(), rest->end());
      co_return result;
    }());
  }

  KeyPair key;
  std::shared_ptr<quic::Connection> conn;
  quic::BiStream control;
  std::string anchor_key;

 private:
  asio::io_context& io_;
  std::shared_ptr<quic::Endpoint> ep_;
};

std::string enroll(AnchorProcess& p, const QuicDevice& d, const std::string& name,
                   const std::string& role) {
  // Enrolls through a stdin command with a random box key and returns the person id from the
  // reply.
  J r = p.command({{"cmd", "enroll"}, {"key", d.key_hex()}, {"boxkey", random_hex(32)},
                   {"name", name}, {"role", role}});
  EXPECT_TRUE(r.value("ok", false)) << dump(r);
  return r.value("person", "");
}

class TestAnchorProgram : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(state); }
  void TearDown() override { fs::remove_all(state); }
  // A random suffix gives each test its own state folder, removed in TearDown.
  fs::path state = fs::temp_directory_path() / ("test-anchor-state-" + random_hex(6));
  ClientThread client;
  // client is declared after state. Devices are test-body locals, so they are destroyed before
  // ClientThread joins.
  asio::io_context& io = client.io;
};

TEST_F(TestAnchorProgram, ReadyLineAndExitOnEndOfInput) {
  AnchorProcess p({"--state", state.string(), "--space", "Acme", "--space", "Beta"});
  const J& r = p.ready;
  ASSERT_TRUE(r.value("ready", false));
  const std::string key = r["anchor_key"];
  EXPECT_TRUE(is_key_hex(key));
  // Expected short id: the first 10 bytes of SHA-256 over the key's bytes, read as one number and
  // cut into 16 five-bit groups from the top, each mapped through the 32-symbol alphabet.
  const std::string want = lines_of(python(
      "import hashlib,sys;k=bytes.fromhex(sys.argv[1]);v=int.from_bytes(hashlib.sha256(k)."
      "digest()[:10],'big');A='0123456789ABCDEFGHJKMNPQRSTVWXYZ';print(''.join(A[(v>>(75-5*i))"
      "&31] for i in range(16)))",
      {key})).at(0);
  EXPECT_EQ(r["short_id"], want);
  ASSERT_EQ(r["spaces"].size(), 2u);
  // The ready line's space is the first space listed.
  EXPECT_EQ(r["space"], r["spaces"][0]["id"]);
  EXPECT_EQ(r["spaces"][1]["name"], "Beta");
  EXPECT_GT(r["port"].get<int>(), 0);
  EXPECT_EQ(p.finish(), 0);
  // anchor.key must be readable and writable by the owner only.
  EXPECT_EQ(fs::status(state / "anchor.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TestAnchorProgram, SessionOverQuic) {
  AnchorProcess p({"--state", state.string()});
  const auto port = p.ready["port"].get<std::uint16_t>();
  QuicDevice a(io, port);
  EXPECT_EQ(a.anchor_key, p.ready["anchor_key"]);
  const std::string pa = enroll(p, a, "Ana", "admin");
  auto greet = [](QuicDevice& d) {
    d.hello();
    std::vector<std::string> ops;
    // The loop stops right after pushing presence, so exactly these four frames must arrive first,
    // in this order.
    for (J m = d.recv(); !m.is_null(); m = ops.back() == "presence" ? J() : d.recv())
      ops.push_back(m["op"]);
    EXPECT_EQ(ops, (std::vector<std::string>{"welcome", "caught_up", "receipts", "presence"}));
  };
  greet(a);
  QuicDevice b(io, port);
  const std::string pb = enroll(p, b, "Bruno", "member");
  greet(b);
  EXPECT_EQ(a.recv_op("presence")["online"].size(), 2u);

  // An event signed by python over the canonical bytes it builds itself.
  auto out = lines_of(python(kSignEvent, {hex(a.key.seed()), "c1", pa, "1", "1700000000000",
                                          "channel.update", R"({"z":"ñ","a":[1,{"y":2,"b":null}]})"}));
  const J ev = J::parse(out.at(0));
  a.send({{"op", "push"}, {"events", {ev}}});
  // The anchor's id matches python's and the event gets n = 1.
  EXPECT_EQ(a.recv_op("push_ack")["results"], J({{{"id", out.at(1)}, {"n", 1}}}));
  J got = b.recv_op("events");
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["events"][0]["ev"]["sig"], ev["sig"]);
  a.send({{"op", "push"}, {"events", {ev}}});
  // Pushing the same event again still reports n = 1, so no second copy is appended.
  EXPECT_EQ(a.recv_op("push_ack")["results"][0]["n"], 1);

  a.send({{"op", "ping"}, {"t", 5}});
  EXPECT_EQ(a.recv_op("pong")["t"], 5);
  b.send({{"op", "ack"}, {"cursor", 1}});
  // delivered maps each person to the cursor they acknowledged.
  EXPECT_EQ(a.recv_op("receipts")["delivered"], J({{pb, 1}}));
  b.send({{"op", "read"}, {"channel", "c1"}, {"upto", 1}});
  EXPECT_EQ(a.recv_op("receipts")["read"], J({{"c1", pb, 1}}));
  b.send({{"op", "typing"}, {"channel", "c1"}});
  EXPECT_EQ(a.recv_op("typing"), J({{"op", "typing"}, {"channel", "c1"}, {"person", pb}}));

  // Blobs on their own streams.
  std::string data(1 << 20, '\0');
  randombytes_buf(data.data(), data.size());
  const fs::path tmp = state / "upload";
  std::ofstream(tmp, std::ios::binary) << data;
  const std::string id = b3sum(tmp);
  auto put = a.blob({{"op", "put"}, {"id", id}, {"channel", "c1"}, {"size", data.size()}}, data);
  EXPECT_EQ(J::parse(put.first), J({{"op", "ok"}, {"size", data.size()}}));
  EXPECT_EQ(b3sum(state / "blobs" / id), id);
  auto get = b.blob({{"op", "get"}, {"id", id}});
  EXPECT_EQ(J::parse(get.first)["size"], data.size());
  EXPECT_TRUE(get.second == data);
  // An id that escapes the blobs folder is refused, and no file appears beside it.
  auto bad = a.blob({{"op", "put"}, {"id", "../x"}, {"channel", "c1"}, {"size", 1}}, "x");
  EXPECT_EQ(J::parse(bad.first)["message"], "id no válido");
  EXPECT_FALSE(fs::exists(state / "x"));

  // Close reasons reach the log verbatim.
  a.conn->close(0, "bye");
  // The close, its code and its reason must appear in the log.
  J closed = p.until([](const J& j) { return j.value("ev", "") == "close"; });
  EXPECT_EQ(closed["by"], "peer");
  EXPECT_EQ(closed["code"], 0);
  EXPECT_EQ(closed["reason"], "bye");
  EXPECT_EQ(p.finish(), 0);

  // A restart on the same state keeps the keys, the space, the events and the blobs.
  AnchorProcess again({"--state", state.string()});
  EXPECT_EQ(again.ready["anchor_key"], p.ready["anchor_key"]);
  EXPECT_EQ(again.ready["space"], p.ready["space"]);
  EXPECT_EQ(again.ready["spaces"][0]["space_key"], p.ready["spaces"][0]["space_key"]);
  // a2 reuses a's seed, so it is the same enrolled device, and it sees the event and blob written
  // before the restart.
  QuicDevice a2(io, again.ready["port"].get<std::uint16_t>(), KeyPair::from_seed(a.key.seed()));
  a2.hello();
  J w = a2.recv_op("welcome");
  EXPECT_EQ(w["head"], 1);
  EXPECT_EQ(w["last_seq"], 1);
  EXPECT_EQ(a2.recv_op("events")["events"][0]["n"], 1);
  EXPECT_TRUE(a2.blob({{"op", "get"}, {"id", id}}).second == data);
}

TEST_F(TestAnchorProgram, PairingOverQuicWithPythonSpake2) {
  AnchorProcess p({"--state", state.string()});
  const auto port = p.ready["port"].get<std::uint16_t>();
  QuicDevice admin(io, port);
  enroll(p, admin, "Ana", "admin");
  admin.hello();
  admin.recv_op("presence");
  const std::string code = p.command({{"cmd", "invite"}, {"role", "member"}, {"name", "Dora"}})["code"];
  // The code is "DDDD-DDDD"; digits is the eight digits without the dash.
  std::string digits = code.substr(0, 4) + code.substr(5);

  auto attempt = [&](QuicDevice& d, const std::string& typed) {
    // The joiner's start step prints its SPAKE2 message and its saved state; the slot sent is the
    // first two typed digits.
    auto start = lines_of(python(kJoiner, {"start", typed}));
    d.send({{"op", "pair_start"}, {"slot", typed.substr(0, 2)}, {"spake", start.at(0)}});
    J spake = d.recv();
    if (spake["op"] != "pair_spake") return std::make_pair(spake, std::string());
    Bytes context = *unhex(d.key_hex());
    const Bytes anchor = *unhex(d.anchor_key);
    context.insert(context.end(), anchor.begin(), anchor.end());
    // The keying material is bound to this connection, with context = the device key bytes
    // followed by the anchor key bytes.
    const std::string x = hex(*d.conn->export_keying_material("vokra pair", context));
    // The finish step prints this side's MAC, then the MAC the anchor must send back.
    auto macs = lines_of(python(kJoiner, {"finish", start.at(1), spake["spake"], x}));
    d.send({{"op", "pair_finish"}, {"mac", macs.at(0)}, {"person_name", "Dora"},
            {"device_name", "dora-pc"}, {"os", "linux"}, {"boxkey", random_hex(32)}});
    return std::make_pair(d.recv(), macs.at(1));
  };

  QuicDevice wrong(io, port);
  std::string bad = digits;
  // Changes only the last digit, wrapping 9 to 0, so the slot still matches but the code is wrong.
  bad.back() = bad.back() == '9' ? '0' : static_cast<char>(bad.back() + 1);
  EXPECT_EQ(attempt(wrong, bad).first, J({{"op", "pair_fail"}, {"reason", "bad_code"}}));
  admin.send({{"op", "invites_list"}});
  // The failed attempt is counted on the invite.
  EXPECT_EQ(admin.recv_op("invites")["items"][0]["attempts"], 1);

  QuicDevice joiner(io, port);
  auto [ok, host_mac] = attempt(joiner, digits);
  ASSERT_EQ(ok["op"], "pair_ok") << dump(ok);
  EXPECT_EQ(ok["mac"], host_mac);
  bool listed = false;
  for (const auto& dev : ok["directory"]["body"]["devices"]) listed = listed || dev["key"] == joiner.key_hex();
  EXPECT_TRUE(listed);

  QuicDevice stranger(io, port);
  std::string other = digits;
  // Changing the first digit changes the slot, and that failure is also reported as bad_code.
  other[0] = other[0] == '9' ? '0' : static_cast<char>(other[0] + 1);
  EXPECT_EQ(attempt(stranger, other).first["reason"], "bad_code");
  // No line the program printed contains the invite's digits.
  for (const auto& l : p.seen()) EXPECT_EQ(l.find(digits), std::string::npos) << l;
}

}  // namespace
}  // namespace test_anchor::testing
