/*
 * Keeps one running instance per user. The first start takes a lock file in a private per-user
 * folder and serves a Unix socket beside it; later starts send their arguments as one JSON line
 * and wait for an ok line. InstanceServer::try_lock must succeed before serve, which binds the
 * socket and attaches a source to the given GLib context. Each accepted peer is read on its own
 * thread, and its activation is run by the handler on that context. The ok line is written only
 * once the handler has run while the listener was still alive.
 */
#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <glib-unix.h>

#include "app/lib/platform.h"
#include "base/json/value.h"
#include "base/log.h"

namespace shell {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// hand_over compares the answer plus a newline against this exact text.
constexpr std::string_view kOkLine = "{\"ok\":true}\n";
// Limits one peer's read to 2 s; the wait for the handler is five times this, 10 s.
constexpr auto kReadLimit = std::chrono::seconds(2);

auto log() { return base::log::get("vokra_app::shell::instance"); }

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Owns a descriptor. Move-assignment swaps, so the descriptor held before is closed when the
// moved-from Fd is destroyed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Result<sockaddr_un> socket_address(const stdfs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must also hold the terminating NUL, so a path exactly its size is refused.
  if (text.size() >= sizeof addr.sun_path) {
    return base::fail(base::Error("ruta de socket demasiado larga: " + text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at 0, so a passed deadline makes poll return at once and read_line give up.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads up to the first line end, at most `limit` bytes, until `deadline`.
std::optional<std::string> read_line(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // At end of stream, the bytes read so far count as the line even without a newline.
    if (n <= 0) return got.empty() ? std::nullopt : std::optional(got);
    got.append(buf, static_cast<std::size_t>(n));
    if (auto end = got.find('\n'); end != std::string::npos) return got.substr(0, end);
    if (got.size() > limit) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A peer that is not this user is closed unread: the folder's mode keeps others out, but a
// folder loosened by hand must not let them steer the application.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the connecting process's uid; failing to read it counts as another user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::string Activation::to_line() const {
  auto v = json::OrderedValue::object();
  v.set("activation_token",
        activation_token ? json::OrderedValue(*activation_token) : json::OrderedValue());
  auto list = json::OrderedValue::array();
  for (const auto& a : args) list.push_back(a);
  v.set("args", std::move(list));
  v.set("cwd", cwd);
  // One line: activation_token (null without one), args and cwd in that order, ending in the
  // newline read_line looks for.
  return v.to_string() + "\n";
}

base::Result<Activation> Activation::from_line(std::string_view line) {
  auto v = json::Value::from_str(line);
  if (!v) return base::fail(v.error());
  const base::Error bad("activación no válida");
  if (!v->is_object()) return base::fail(bad);
  Activation a;
  const auto* token = v->find("activation_token");
  const auto* args = v->find("args");
  const auto* cwd = v->find("cwd");
  if (token != nullptr && token->is_string()) a.activation_token = token->as_string();
  // args is the only required key and must hold strings only, so {"args":["a",1]} fails. A token
  // or cwd that is missing or not a string is just left empty.
  if (args == nullptr || !args->is_array()) return base::fail(bad);
  for (const auto& arg : args->as_array()) {
    if (!arg.is_string()) return base::fail(bad);
    a.args.emplace_back(arg.as_string());
  }
  if (cwd != nullptr && cwd->is_string()) a.cwd = cwd->as_string();
  return a;
}

Activation Activation::of_this_start(std::vector<std::string> args) {
  Activation a;
  a.args = std::move(args);
  // XDG_ACTIVATION_TOKEN wins over DESKTOP_STARTUP_ID when both are set and non-empty.
  if (const char* t = env_nonempty("XDG_ACTIVATION_TOKEN")) a.activation_token = t;
  else if (const char* t = env_nonempty("DESKTOP_STARTUP_ID")) a.activation_token = t;
  std::error_code ec;
  // A failed current_path leaves cwd empty instead of failing the start.
  a.cwd = stdfs::current_path(ec).string();
  return a;
}

base::Result<stdfs::path> instance_dir() {
  const char* run = env_nonempty("XDG_RUNTIME_DIR");
  // A relative XDG_RUNTIME_DIR is ignored. The fallback folder name carries the uid, so users
  // sharing TMPDIR or /tmp get separate folders.
  if (run != nullptr && stdfs::path(run).is_absolute()) {
    return lib::open_private_dir(stdfs::path(run) / "com.zelmar.vokra");
  }
  const char* tmp = env_nonempty("TMPDIR");
  return lib::open_private_dir(stdfs::path(tmp ? tmp : "/tmp") /
                               ("com.zelmar.vokra-" + std::to_string(::getuid())));
}

// The listening socket and its main-context source. Connections are read on threads of their
// own, so a slow peer never holds up the main loop; their activation is handed to the handler
// on the context, and the answer goes back once the handler ran.
struct InstanceServer::Listener {
  Fd socket;
  stdfs::path path;
  GMainContext* context = nullptr;
  GSource* source = nullptr;
  Handler handler;
  std::weak_ptr<Listener> self_weak;

  ~Listener() {
    if (source != nullptr) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    if (context != nullptr) g_main_context_unref(context);
    std::error_code ec;
    // Runs after the source is destroyed, so no new peer is accepted. The socket descriptor itself
    // closes when the members are destroyed after this body.
    stdfs::remove(path, ec);
  }

  static gboolean on_readable(gint fd, GIOCondition, gpointer self);
  void serve_peer(Fd peer);
  static void run_peer(const std::weak_ptr<Listener>& weak, Fd peer, GMainContext* context);

  // Runs on the listener's context: the handler, then the answer.
  struct Delivery {
    std::weak_ptr<Listener> listener;
    Activation activation;
    std::promise<bool> handled;
  };
};


gboolean InstanceServer::Listener::on_readable(gint fd, GIOCondition, gpointer self) {
  auto* listener = static_cast<Listener*>(self);
  for (;;) {
    // The socket is non-blocking, so the loop accepts every pending peer and ends when accept4
    // fails, as it does with EAGAIN once none is left.
    Fd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) break;
    if (!peer_is_us(peer.get())) {
      log()->warn("instancia: conexión de otro usuario cerrada");
      continue;
    }
    listener->serve_peer(std::move(peer));
  }
  return G_SOURCE_CONTINUE;
}

void InstanceServer::Listener::serve_peer(Fd peer) {
  // The thread holds the listener only weakly: a listener gone meanwhile drops the peer.
  std::thread([weak = self_weak, peer = std::move(peer),
               context = g_main_context_ref(context)]() mutable {
    // The context is passed through the reference taken in the capture and released after run_peer
    // returns, so it stays valid for the thread even if the listener releases its own.
    run_peer(weak, std::move(peer), context);
    g_main_context_unref(context);
  }).detach();
}

void InstanceServer::Listener::run_peer(const std::weak_ptr<Listener>& weak, Fd peer,
                                        GMainContext* context) {
  {
    auto line = read_line(peer.get(), kMaxActivation, Clock::now() + kReadLimit);
    if (!line) {
      log()->warn("instancia: activación sin leer");
      return;
    }
    auto activation = Activation::from_line(*line);
    if (!activation) {
      log()->warn("instancia: {}", activation.error().display());
      return;
    }
    // Owned by GLib from here: the destroy notify deletes it after the callback, or without
    // running the callback, in which case the promise breaks.
    auto delivery = new Delivery{weak, std::move(*activation), {}};
    auto handled = delivery->handled.get_future();
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Delivery*>(data);
          auto listener = d->listener.lock();
          if (listener && listener->handler) listener->handler(std::move(d->activation));
          // True only when the listener still lived, so a peer of a stopped server gets no ok
          // line.
          d->handled.set_value(listener != nullptr);
          return G_SOURCE_REMOVE;
        },
        delivery, [](gpointer data) { delete static_cast<Delivery*>(data); });
    bool answered = false;
    if (handled.wait_for(kReadLimit * 5) == std::future_status::ready) {
      try {
        answered = handled.get();
      } catch (const std::future_error&) {
        // The context went before it ran the delivery: no answer.
      }
    }
    // Without an answer the peer gets nothing, and its hand_over fails on its own deadline.
    if (answered) (void)write_all(peer.get(), kOkLine);
  }
}

InstanceServer::InstanceServer(stdfs::path dir, lib::InstanceLock lock)
    : dir_(std::move(dir)), lock_(std::move(lock)) {}
InstanceServer::InstanceServer(InstanceServer&&) noexcept = default;
InstanceServer& InstanceServer::operator=(InstanceServer&&) noexcept = default;
InstanceServer::~InstanceServer() = default;

std::optional<InstanceServer> InstanceServer::try_lock(const stdfs::path& dir) {
  auto lock = lib::InstanceLock::try_acquire_file(dir / kInstanceLockFile);
  if (!lock.held()) return std::nullopt;
  return InstanceServer(dir, std::move(lock));
}

base::Result<void> InstanceServer::serve(GMainContext* context, Handler on_activation) {
  const stdfs::path path = dir_ / kInstanceSocket;
  auto addr = socket_address(path);
  if (!addr) return base::fail(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return base::fail(base::Error::io("socket de instancia", errno));
  // Under the lock a socket file can only be an ended holder's.
  std::error_code ec;
  // Removed before bind, which would fail on an existing file.
  stdfs::remove(path, ec);
  // umask 0177 leaves the socket file mode 0600, this user only; errno is saved before the mask is
  // restored.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return base::fail(base::Error::io("socket de instancia " + path.string(), bind_errno));
  if (::listen(fd.get(), 16) != 0) return base::fail(base::Error::io("socket de instancia", errno));

  auto listener = std::make_shared<Listener>();
  listener->path = path;
  listener->handler = std::move(on_activation);
  listener->context = g_main_context_ref(context);
  // Set before any peer thread exists, since each thread copies it.
  listener->self_weak = listener;
  listener->source = g_unix_fd_source_new(fd.get(), G_IO_IN);
  // The callback gets a raw pointer. listener_ keeps the Listener alive, and its destructor
  // destroys the source before the memory goes.
  g_source_set_callback(listener->source, G_SOURCE_FUNC(&Listener::on_readable),
                        listener.get(), nullptr);
  listener->socket = std::move(fd);
  g_source_attach(listener->source, context);
  listener_ = std::move(listener);
  return {};
}

base::Result<void> hand_over(const stdfs::path& dir, const Activation& activation,
                             HandOverLimits limits) {
  const auto start = Clock::now();
  auto addr = socket_address(dir / kInstanceSocket);
  if (!addr) return base::fail(addr.error());
  // The first instance may still be starting: its socket comes after its lock.
  Fd fd;
  // Each try uses a fresh socket, 50 ms apart, until limits.connect has passed since start.
  for (;;) {
    fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() >= 0 &&
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      break;
    }
    if (Clock::now() - start >= limits.connect) return base::fail(base::Error(std::string(kNoAnswer)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!write_all(fd.get(), activation.to_line())) return base::fail(base::Error(std::string(kNoAnswer)));
  // The answer deadline also counts from start, so time spent connecting shortens the wait for the
  // ok line.
  auto answer = read_line(fd.get(), 4096, start + limits.answer);
  if (!answer || *answer + "\n" != kOkLine) return base::fail(base::Error(std::string(kNoAnswer)));
  return {};
}

}  // namespace shell
