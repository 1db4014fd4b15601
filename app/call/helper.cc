/*
 * Runs the media helper child process and the in-call screen-share helper. Each helper is kept in
 * a mutex-guarded slot, and callers take it out under the lock and stop it outside. start_helper
 * spawns the child, puts it in the slot, starts a detached thread that reads its output, and waits
 * on a ReadySignal. If the thread or the wait fails, only that helper is stopped. Records go
 * through send_record, which offers them to a test sink before the helper's input. Every stop runs
 * stop_child on a blocking thread: it writes a stop message, closes the input, then waits or
 * kills.
 */
#include "app/call/helper.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/call/control.h"
#include "app/call/helper_record.h"
#include "app/call/pump.h"
#include "app/call/state.h"
#include "app/call/testing/timings.h"
#include "app/screen/helper.h"
#include "base/sync/blocking.h"

namespace call {
namespace {

// The single holder of the running media helper; every read and swap of `helper` happens under mu.
struct MediaSlot {
  base::sync::RankedMutex mu{base::sync::Rank::leaf};
  std::shared_ptr<MediaHelper> helper;
};

MediaSlot& media_slot() {
  static MediaSlot s;
  return s;
}

// Tests change these through testing::set_timings; everyone else reads them through timings().
Timings& mutable_timings() {
  static Timings t;
  return t;
}

// errnum is the failure a test injects into a helper thread start, and skip is how many starts
// succeed before it.
struct ThreadStartSeam {
  std::mutex mu;
  int errnum = 0;
  int skip = 0;
};

ThreadStartSeam& thread_start_seam() {
  static ThreadStartSeam s;
  return s;
}

void start_pump(const shell::AppHandle& app, const std::shared_ptr<MediaHelper>& helper, int out_fd,
                const std::shared_ptr<ReadySignal>& ready) {
  // Both the injected failure and a failed std::thread constructor throw std::system_error, and
  // start_helper catches both.
  if (const int e = thread_start_failure()) throw std::system_error(e, std::generic_category());
  // The thread gets only a weak handle to the helper, so the slot alone decides how long the
  // helper lives.
  std::thread t(media_helper_pump, app, helper->send_media, out_fd, ready, std::weak_ptr<MediaHelper>(helper));
  ::pthread_setname_np(t.native_handle(), "call-media-out");
  t.detach();
}

// The blocking halves of the start and the stop. g++ 12 destroys the temporaries of a
// co_await expression twice, so their awaitables are made in a statement of their own.
struct ReadyWait {
  std::shared_ptr<ReadySignal> ready;
  std::chrono::milliseconds limit;
  bool operator()() const { return ready->wait(limit); }
};

struct StopWork {
  std::shared_ptr<MediaHelper> helper;
  // The shared handle keeps the helper's input and process alive until the blocking stop returns.
  void operator()() const { stop_child(*helper->input, *helper->child, kStopRecord); }
};

// Stops `own` when the slot still holds it: a helper a concurrent start put there is left.
boost::asio::awaitable<void> stop_own(const std::weak_ptr<MediaHelper>& own) {
  std::shared_ptr<MediaHelper> taken = take_media_helper_if(own);
  if (!taken) co_return;
  auto stopping = base::sync::run_blocking(StopWork{std::move(taken)});
  co_await std::move(stopping);
}

}  // namespace

const Timings& timings() { return mutable_timings(); }

void ignore_sigpipe() {
  // A write to a helper that died must come back as EPIPE, not end the application.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

namespace testing {
void set_timings(const Timings& t) { mutable_timings() = t; }
void fail_thread_start(int errnum, int skip) {
  std::lock_guard lock(thread_start_seam().mu);
  thread_start_seam().errnum = errnum;
  thread_start_seam().skip = skip;
}
void put_media_helper(std::shared_ptr<MediaHelper> helper) {
  std::shared_ptr<MediaHelper> replaced;
  {
    std::lock_guard lock(media_slot().mu);
    replaced = std::exchange(media_slot().helper, std::move(helper));
  }
}
}  // namespace testing

int thread_start_failure() {
  ThreadStartSeam& s = thread_start_seam();
  std::lock_guard lock(s.mu);
  // Example: after fail_thread_start(EAGAIN, 1), the first call returns 0 and uses up the skip.
  // The second returns EAGAIN and clears errnum, so the third returns 0 again.
  if (s.errnum == 0) return 0;
  if (s.skip > 0) {
    --s.skip;
    return 0;
  }
  return std::exchange(s.errnum, 0);
}

InputHolder::~InputHolder() {
  if (fd_ >= 0) ::close(fd_);
}

void InputHolder::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::size_t off = 0;
  // Loops over partial writes and retries on EINTR. Any other error, or a zero-byte write, drops
  // the rest of the bytes silently.
  while (fd_ >= 0 && off < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Can be called more than once; fd_ becomes -1 after the first close.
void InputHolder::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HelperProcess::~HelperProcess() {
  if (child.pid() >= 0) lib::reap(std::move(child));
}

std::shared_ptr<MediaHelper> media_helper() {
  std::lock_guard lock(media_slot().mu);
  return media_slot().helper;
}

std::shared_ptr<MediaHelper> take_media_helper_if(const std::weak_ptr<MediaHelper>& own) {
  std::shared_ptr<MediaHelper> taken;
  std::lock_guard lock(media_slot().mu);
  auto& held = media_slot().helper;
  // Neither handle orders before the other only when both share one control block. So a newer
  // helper placed in the slot after `own` is never taken.
  if (held && !held.owner_before(own) && !own.owner_before(held)) taken = std::exchange(held, nullptr);
  return taken;
}

// Example: camera off in a test instance with VOKRA_CALL_FAKE unset gives {"call", "--cam", "off",
// "--fake"}.
std::vector<std::string> helper_args(bool camera) {
  std::vector<std::string> args = {"call"};
  if (!camera) {
    args.emplace_back("--cam");
    args.emplace_back("off");
  }
  if (is_test_instance()) {
    const char* fake = std::getenv("VOKRA_CALL_FAKE");
    if (fake == nullptr || std::string_view(fake) != "0") args.emplace_back("--fake");
  }
  return args;
}

boost::asio::awaitable<base::Result<void>> start_helper(shell::AppHandle app, bool camera) {
  ignore_sigpipe();
  // An existing helper counts as success at once, without a new readiness wait.
  if (media_helper()) co_return base::Result<void>();

  std::error_code ec;
  // The error_code form keeps a missing or unreadable path from throwing.
  const auto st = std::filesystem::status(screen::helper_path(), ec);
  if (ec || !std::filesystem::exists(st)) co_return base::fail(base::Error("no_helper"));
  auto child = lib::spawn_child(screen::helper_command(helper_args(camera)),
                                lib::ChildStdio{.in = lib::ChildStream::pipe,
                                                .out = lib::ChildStream::pipe,
                                                .err = lib::ChildStream::inherit});
  if (!child) {
    const base::Error& e = child.error();
    // The underlying cause's message is preferred over the spawn error's own message.
    const std::string why = e.cause() != nullptr ? e.cause()->message() : e.message();
    co_return base::fail(base::Error("helper: " + why));
  }
  // Stdout and stdin are taken from the child before it is moved into the HelperProcess.
  const int out_fd = child->take_stdout();
  auto helper = std::make_shared<MediaHelper>();
  helper->input = std::make_shared<InputHolder>(child->take_stdin());
  helper->child = std::make_shared<HelperProcess>(std::move(*child));
  std::shared_ptr<MediaHelper> replaced;
  {
    std::lock_guard lock(media_slot().mu);
    replaced = std::exchange(media_slot().helper, helper);
  }
  // A helper put there meanwhile is released here, outside the lock.
  replaced.reset();

  auto ready = std::make_shared<ReadySignal>();
  const std::weak_ptr<MediaHelper> own = helper;
  std::string thread_error;
  try {
    start_pump(app, helper, out_fd, ready);
  } catch (const std::system_error& e) {
    ::close(out_fd);
    thread_error = e.code().message();
  }
  // From here the slot holds the only strong handle, so taking it out of the slot ends the helper.
  helper.reset();
  if (!thread_error.empty()) {
    // Without its reader the helper would capture for nobody: it goes before the start fails.
    co_await stop_own(own);
    co_return base::fail(base::Error(thread_error));
  }
  // The wait blocks another thread for at most timings().ready.
  auto waiting = base::sync::run_blocking(ReadyWait{ready, timings().ready});
  const bool is_ready = co_await std::move(waiting);
  if (is_ready) co_return base::Result<void>();
  co_await stop_own(own);
  co_return base::fail(base::Error("helper_timeout"));
}

boost::asio::awaitable<void> stop_helper() {
  // Takes whatever helper is in the slot, unlike stop_own.
  std::shared_ptr<MediaHelper> taken;
  {
    std::lock_guard lock(media_slot().mu);
    taken = std::exchange(media_slot().helper, nullptr);
  }
  if (!taken) co_return;
  auto stopping = base::sync::run_blocking(StopWork{std::move(taken)});
  co_await std::move(stopping);
}

void wait_or_kill(HelperProcess& p) {
  const Timings& t = timings();
  // The process lock is held only for each try_wait and is dropped during the sleep. The kill
  // therefore comes after about stop_polls times stop_poll_every, for example 10 polls every 50 ms
  // give about 500 ms.
  for (int i = 0; i < t.stop_polls; ++i) {
    {
      std::lock_guard lock(p.mu);
      if (p.child.try_wait()) return;
    }
    std::this_thread::sleep_for(t.stop_poll_every);
  }
  {
    std::lock_guard lock(p.mu);
    p.child.kill();
  }
  std::lock_guard lock(p.mu);
  p.child.wait();
}

void stop_child(InputHolder& input, HelperProcess& child, std::string_view stop_bytes) {
  std::unique_lock lock(input.mu_, std::defer_lock);
  // A writer holds input.mu_ while it is blocked in write. The timed lock keeps the stop from
  // hanging behind it.
  if (!lock.try_lock_for(timings().input_take)) {
    // A writer is stuck on a helper that stopped reading; the kill makes its write fail.
    wait_or_kill(child);
    lock.lock();
    if (input.fd_ >= 0) ::close(input.fd_);
    input.fd_ = -1;
    return;
  }
  if (input.fd_ >= 0) {
    // The stop goes in whole or not at all: a full pipe must not block the stop.
    pollfd p{input.fd_, POLLOUT, 0};
    // The zero-timeout poll writes only when the pipe has room now. With fewer than PIPE_BUF
    // bytes, the write goes in whole or not at all.
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
      while (::write(input.fd_, stop_bytes.data(), stop_bytes.size()) < 0 && errno == EINTR) {
      }
    }
    ::close(input.fd_);
    input.fd_ = -1;
  }
  lock.unlock();
  wait_or_kill(child);
}

void send_record(std::string_view record) {
  // A test sink takes precedence, so a running helper gets nothing while a sink is set.
  if (sink_record(record)) return;
  std::shared_ptr<InputHolder> input;
  {
    std::lock_guard lock(media_slot().mu);
    // Only the input handle is copied under the slot lock; the write happens after the lock is
    // released.
    if (media_slot().helper) input = media_slot().helper->input;
  }
  if (input) input->write(record);
}

void send_command(const json::Value& command) {
  send_record(encode_record(kRecordJson, {command.to_string()}));
}

void send_screen_line(std::string_view line) {
  std::shared_ptr<InputHolder> input;
  {
    std::lock_guard lock(globals().share_helper_mu);
    if (globals().share_helper) input = globals().share_helper->input;
  }
  if (input) input->write(line);
}

namespace {

// The taken share helper stopped; `me.screen` cleared and, when it was set, told to the node.
boost::asio::awaitable<void> end_screen(std::shared_ptr<ShareHelper> taken) {
  Globals& g = globals();
  // A share helper that lacks its input or process is not stopped, but me.screen is still cleared.
  if (taken && taken->input && taken->child) {
    auto stopping = base::sync::run_blocking(
        [taken] { stop_child(*taken->input, *taken->child, kShareStopLine); });
    co_await std::move(stopping);
  }
  bool was_sharing = false;
  {
    std::lock_guard lock(g.state_mu);
    was_sharing = std::exchange(g.state.me.screen, false);
  }
  if (!was_sharing) co_return;
  // node_mu is taken only after state_mu is released, so the two locks are never held together
  // here.
  std::lock_guard node_lock(g.node_mu);
  if (g.node) push_state(*g.node);
}

}  // namespace

boost::asio::awaitable<void> stop_screen() {
  Globals& g = globals();
  std::shared_ptr<ShareHelper> taken;
  {
    std::lock_guard lock(g.share_helper_mu);
    taken = std::exchange(g.share_helper, nullptr);
  }
  auto ending = end_screen(std::move(taken));
  co_await std::move(ending);
}

boost::asio::awaitable<void> stop_screen_if(std::weak_ptr<ShareHelper> own) {
  Globals& g = globals();
  std::shared_ptr<ShareHelper> taken;
  {
    std::lock_guard lock(g.share_helper_mu);
    auto& held = g.share_helper;
    if (held && !held.owner_before(own) && !own.owner_before(held)) taken = std::exchange(held, nullptr);
  }
  if (!taken) co_return;
  auto ending = end_screen(std::move(taken));
  co_await std::move(ending);
}

}  // namespace call
