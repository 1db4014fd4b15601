/*
 * Takes an exclusive flock on a lock file without waiting, so a second holder of the same data
 * folder gets an empty lock. The lock lasts as long as the object keeps its descriptor, and a move
 * hands that descriptor to the new owner.
 */
#include "app/lib/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace lib {

InstanceLock InstanceLock::try_acquire(const std::filesystem::path& data_dir) {
  return try_acquire_file(data_dir / kLockFile);
}

InstanceLock InstanceLock::try_acquire_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A path that cannot be opened, including one whose last part is a symbolic link, gives an empty
  // lock.
  if (fd < 0) return InstanceLock();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return InstanceLock();
  }
  return InstanceLock(fd);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    // Drops any lock this object already holds before taking the other's descriptor.
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void InstanceLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
  fd_ = -1;
}

}  // namespace lib
