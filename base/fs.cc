#include "base/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

Error step_error(const char* step, const stdfs::path& path, int errnum) {
  return Error::io(std::string(step) + " " + path.string(), errnum);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A rename is only durable once the folder that holds the name is synced.
Result<void> sync_dir(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(step_error("sincronizar", dir, errno));
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(step_error("sincronizar", dir, err));
  }
  ::close(fd);
  return {};
}

// Fills and syncs the open `fd` of `tmp`; closes it in every case.
Result<void> fill_tmp(int fd, const stdfs::path& tmp, std::string_view bytes, mode_t mode) {
  const char* step = nullptr;
  // The open mode passes through the umask; key files must end up with exactly `mode`.
  if (::fchmod(fd, mode) != 0) {
    step = "crear";
  } else if (!write_all(fd, bytes)) {
    step = "escribir";
  } else if (::fsync(fd) != 0) {
    step = "sincronizar";
  }
  const int err = errno;
  // close() can report a write that never reached the disk (NFS, quotas).
  if (::close(fd) != 0 && step == nullptr) return fail(step_error("escribir", tmp, errno));
  if (step != nullptr) return fail(step_error(step, tmp, err));
  return {};
}

stdfs::path env_path(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? stdfs::path(value) : stdfs::path();
}

stdfs::path home_dir() {
  stdfs::path home = env_path("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return stdfs::path(found->pw_dir);
  }
  return stdfs::path();
}

}  // namespace

Result<void> write_file_atomic(const stdfs::path& final_path, const stdfs::path& tmp,
                               std::string_view bytes, mode_t mode) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(step_error("crear", tmp, errno));
  if (auto filled = fill_tmp(fd, tmp, bytes, mode); !filled) {
    ::unlink(tmp.c_str());
    return filled;
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(step_error("renombrar", final_path, err));
  }
  stdfs::path dir = final_path.parent_path();
  return sync_dir(dir.empty() ? stdfs::path(".") : dir);
}

Result<void> create_private_dirs(const stdfs::path& path) {
  stdfs::path current;
  for (const stdfs::path& part : path) {
    if (part.empty()) continue;  // the trailing "" of "a/b/"
    current /= part;
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(step_error("crear carpeta", path, ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return fail(step_error("crear carpeta", path, errno));
    if (::mkdir(current.c_str(), 0700) != 0) {
      // Another process may have made it between the stat and the mkdir.
      if (errno == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(step_error("crear carpeta", path, errno));
    }
    // mkdir's mode passes through the umask; ours must be exactly 0700.
    if (::chmod(current.c_str(), 0700) != 0) {
      return fail(step_error("crear carpeta", path, errno));
    }
  }
  return {};
}

stdfs::path default_data_dir() {
  if (stdfs::path data = env_path("VOKRA_DATA"); !data.empty()) return data;
  // The XDG rules say a relative XDG_DATA_HOME is invalid and must be ignored.
  if (stdfs::path xdg = env_path("XDG_DATA_HOME"); !xdg.empty() && xdg.is_absolute()) {
    return xdg / "vokra";
  }
  return home_dir() / ".local" / "share" / "vokra";
}

}  // namespace base::fs
