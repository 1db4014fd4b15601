// The data folder's instance lock, `vokra-app.lock`: held by the application that runs on that
// folder, so that a later start (or a one-shot mode) does not clear away the staged uploads,
// opened files and half-joined space of the one already running.
#pragma once

#include <filesystem>

namespace lib {

inline constexpr const char* kLockFile = "vokra-app.lock";

class InstanceLock {
 public:
  InstanceLock() = default;
  // Tries once, without waiting; held() says whether it was had.
  static InstanceLock try_acquire(const std::filesystem::path& data_dir);
  // The same on any lock file (created 0600, never through a link).
  static InstanceLock try_acquire_file(const std::filesystem::path& file);

  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lib
