/*
 * Tests of the single-instance lock and hand-over, each run in a fresh temporary folder with a
 * GLib main loop on its own thread, so the listener's handler runs off the test thread as it does
 * in the shell. Each test takes the lock through serve() or try_lock, then drives the first
 * instance either with hand_over or with raw_exchange, a bare Unix-socket client that sends bytes
 * and reads everything that comes back. The fixture drops the server while the loop still runs,
 * then stops and frees the loop and removes the folder.
 */
#include "app/shell/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A private folder and a main loop on a thread of its own, as the shell runs it.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the six X's in place, so the pattern has to be a writable buffer; the folder
  // it creates becomes dir_.
  SingleInstanceTest() {
    std::string pattern = (stdfs::temp_directory_path() / "vokra-instance-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The thread makes context_ its thread default before running it, so sources attached to
    // context_ dispatch here; loop_id_ is what the handler compares its own thread against.
    loop_thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      loop_id_ = std::this_thread::get_id();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  // The server goes first, while the loop can still dispatch; the wakeup lets a loop blocked in
  // poll see the quit, and the join comes before the unrefs so the thread never touches freed
  // objects.
  ~SingleInstanceTest() override {
    server_.reset();
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    loop_thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  // The first instance serving, its activations collected.
  void serve() {
    server_ = shell::InstanceServer::try_lock(dir_);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->serve(context_, [this](shell::Activation a) {
      on_loop_ = std::this_thread::get_id() == loop_id_;
      received_.push_back(std::move(a));
    }));
  }

  // A raw client: sends `bytes` and reads until the listener closes or 3 s pass.
  std::string raw_exchange(const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir_ / shell::kInstanceSocket).c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The 3 s receive timeout bounds the read loop when the listener never closes: recv then
    // returns -1 and the loop ends.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    ::close(fd);
    return got;
  }

  stdfs::path dir_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread loop_thread_;
  std::thread::id loop_id_;
  std::optional<shell::InstanceServer> server_;
  // Written on the loop thread before the client has its answer; read after.
  std::vector<shell::Activation> received_;
  std::atomic<bool> on_loop_{false};
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheFirstOnItsLoop) {
  serve();
  // While the first start holds the lock, a second try_lock on the same folder gets nothing.
  EXPECT_FALSE(shell::InstanceServer::try_lock(dir_)) << "the lock is the first's";
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / shell::kInstanceSocket).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  shell::Activation a{"token-1", {"vokra-app", "vokra://join#abc", "--background"}, "/home/x"};
  ASSERT_TRUE(shell::hand_over(dir_, a));
  // Non-ASCII text, quotes and a line feed inside an argument must survive the JSON line, whose
  // own end is a line feed.
  shell::Activation b{std::nullopt, {"vokra-app", "ü \"quoted\"\n"}, ""};
  ASSERT_TRUE(shell::hand_over(dir_, b));
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_TRUE(on_loop_);
  EXPECT_EQ(received_[0].activation_token, "token-1");
  EXPECT_EQ(received_[0].args, a.args);
  EXPECT_EQ(received_[0].cwd, "/home/x");
  EXPECT_EQ(received_[1].activation_token, std::nullopt);
  EXPECT_EQ(received_[1].args, b.args);
}

TEST_F(SingleInstanceTest, ASocketLeftByAnEndedHolderIsReplaced) {
  {
    // Binding and closing without listening leaves a socket file that nobody answers, as an ended
    // holder would.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir_ / shell::kInstanceSocket).c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  serve();
  EXPECT_TRUE(shell::hand_over(dir_, {std::nullopt, {"vokra-app"}, "/"}));
}

TEST_F(SingleInstanceTest, AHolderThatDoesNotListenGetsNoAnswer) {
  server_ = shell::InstanceServer::try_lock(dir_);
  ASSERT_TRUE(server_);
  const auto start = std::chrono::steady_clock::now();
  // The lock is held but serve() never ran, so there is no socket; the 2 s check shows that the
  // 200/500 ms limits, not the defaults, bounded the wait.
  auto r = shell::hand_over(dir_, {std::nullopt, {"vokra-app"}, "/"}, {200ms, 500ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "otra instancia no contesta");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(SingleInstanceTest, OversizedSilentAndGarbledPeersAreDroppedAndServingGoesOn) {
  serve();
  // kMaxActivation + 10 bytes with no line feed: over the size limit, dropped with no answer.
  EXPECT_EQ(raw_exchange(std::string(shell::kMaxActivation + 10, 'a')), "");
  EXPECT_EQ(raw_exchange(""), "");  // says nothing: closed after the read limit
  // Valid JSON whose args is not a list fails from_line and gets no answer.
  EXPECT_EQ(raw_exchange("{\"args\":\"not a list\"}\n"), "");
  EXPECT_TRUE(received_.empty());
  // A well-formed line after the three dropped peers still gets its answer, so serving went on.
  EXPECT_EQ(raw_exchange("{\"activation_token\":null,\"args\":[\"x\"],\"cwd\":\"/\"}\n"),
            "{\"ok\":true}\n");
  ASSERT_EQ(received_.size(), 1u);
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsClosedUnread) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a client as another user";
  serve();
  // Loosened by hand: only the peer check is left to keep the other user out.
  ::chmod(dir_.c_str(), 0711);
  ::chmod((dir_ / shell::kInstanceSocket).c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped before the user, since an unprivileged process can no longer change its
    // groups; exit 3 marks a failed drop.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    auto r = shell::hand_over(dir_, {std::nullopt, {"vokra-app", "vokra://join#evil"}, "/"},
                              {500ms, 2000ms});
    _exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // 1 means hand_over failed; 0 would mean the other user was answered, 3 that the drop failed.
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the other user's start must get no answer";
  EXPECT_TRUE(received_.empty());
}

}  // namespace
