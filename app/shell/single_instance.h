// One running application a user: the first start holds `instance.lock` in a private folder
// ($XDG_RUNTIME_DIR/com.zelmar.vokra/, else ${TMPDIR:-/tmp}/com.zelmar.vokra-<uid>/) and
// listens on `instance.sock` beside it; a later start hands its arguments, working folder and
// activation token over that socket as one JSON line and ends once the first answers
// {"ok":true}.
//
// The listener takes only peers of this user (SO_PEERCRED), at most 1 MiB each, within 2 s;
// what they bring reaches the handler on the main context the listener was started on.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "app/lib/instance_lock.h"
#include "base/result.h"

namespace shell {

inline constexpr std::string_view kNoAnswer = "otra instancia no contesta";
inline constexpr const char* kInstanceLockFile = "instance.lock";
inline constexpr const char* kInstanceSocket = "instance.sock";
inline constexpr std::size_t kMaxActivation = 1 << 20;

// What a later start brings.
struct Activation {
  std::optional<std::string> activation_token;  // XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID
  std::vector<std::string> args;                // the whole command line, the program first
  std::string cwd;

  std::string to_line() const;  // the JSON line, with its "\n"
  static base::Result<Activation> from_line(std::string_view line);
  // This process's own: the token from the environment and the working folder.
  static Activation of_this_start(std::vector<std::string> args);
};

// The per-user folder, created and checked private.
base::Result<std::filesystem::path> instance_dir();

// How long a later start tries to reach the first, and waits for its answer in all.
struct HandOverLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds answer{5000};
};

// The first start's side: the lock, and once serve() ran, the listener.
class InstanceServer {
 public:
  using Handler = std::function<void(Activation)>;

  // The lock of `dir`, or nothing when another process holds it.
  static std::optional<InstanceServer> try_lock(const std::filesystem::path& dir);

  InstanceServer(InstanceServer&&) noexcept;
  InstanceServer& operator=(InstanceServer&&) noexcept;
  ~InstanceServer();

  // Binds the socket (0600; one left by an ended holder is removed, the lock says it is
  // stale) and serves on `context` until this object goes; `on_activation` runs there.
  base::Result<void> serve(GMainContext* context, Handler on_activation);

 private:
  struct Listener;
  InstanceServer(std::filesystem::path dir, lib::InstanceLock lock);
  std::filesystem::path dir_;
  lib::InstanceLock lock_;
  std::shared_ptr<Listener> listener_;
};

// A later start's side: sends `activation` to the instance that holds `dir`'s lock. Fails with
// "otra instancia no contesta" when none answers {"ok":true} within the limits.
base::Result<void> hand_over(const std::filesystem::path& dir, const Activation& activation,
                             HandOverLimits limits = {});

}  // namespace shell
