/*
 * Protects and unprotects key bytes for one user on one machine by sealing them under a key
 * derived from a master key file, the machine id and the uid. protect and unprotect both go
 * through derive, which gets the master key from load_master, and only protect may create that
 * key. The new key is written to a temporary file and linked into place. DpapiProtector calls
 * store::dpapi_protect, which builds a UserProtector for the default data folder, this machine's
 * id and the current uid.
 */
#include "base/crypto/user_protector.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/crypto/aead.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/secret_file.h"
#include "base/crypto/sodium.h"
#include "base/encoding.h"
#include "base/fs.h"

namespace crypto {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kAad = "vokra keyprotect v1";
constexpr std::string_view kInfoPrefix = "vokra keyprotect v1|uid=";
constexpr std::string_view kMasterName = "keyprotect.key";
constexpr std::size_t kMasterLen = 32;

base::Error dpapi_error(std::string_view text) {
  return base::Error(std::string(kDpapiPrefix) + std::string(text), base::ErrorKind::crypto);
}
base::Error dpapi_error(const base::Error& e) { return dpapi_error(e.display()); }

// The whole file with surrounding spaces, tabs and line breaks removed: "abc\n" gives "abc". A
// missing or blank file gives an empty string, which system_machine_id treats as no id.
std::string trimmed_file(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The master key, or nothing when it does not exist. One byte past the length tells a longer
// file from a good one.
base::Result<std::optional<Secret>> read_master(const stdfs::path& path) {
  auto found = read_secret_file(path, kMasterLen + 1);
  if (!found || !*found) return found;
  if ((*found)->size() != kMasterLen) return base::fail(base::Error(std::string(kErrBadMasterKey)));
  return found;
}

// Writes a new master key under a unique temporary name and links it into place, so the key
// file appears whole or not at all and two first starts cannot both win.
base::Result<void> create_master(const stdfs::path& folder, const stdfs::path& path) {
  std::array<std::uint8_t, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  const stdfs::path tmp = folder / ("keyprotect." + base::hex_encode(tag) + ".tmp");
  // O_EXCL makes the open fail rather than reuse an existing file that has the same random name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::Error::io("crear " + tmp.string(), errno));
  Secret key(kMasterLen);
  randombytes_buf(key.data(), key.size());
  // fchmod sets 0600 exactly, whatever the umask, and fsync makes the key durable before any link
  // points at it.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  // errno is saved at once, because close and link may overwrite it.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // EEXIST means another first start already linked its key. That counts as success, and the
  // caller's next read finds the winner's file.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (!ok) return base::fail(base::Error::io("crear " + path.string(), err));
  return {};
}

class UserProtector final : public KeyProtector {
 public:
  UserProtector(stdfs::path folder, std::optional<std::string> machine_id, uid_t uid)
      : folder_(std::move(folder)), machine_id_(std::move(machine_id)), uid_(uid) {}

  base::Result<base::Bytes> protect(std::span<const std::uint8_t> bytes) const override {
    auto key = derive(true);
    if (!key) return base::fail(key.error());
    auto sealed = aead_seal(key->span32(), bytes, base::as_bytes(kAad));
    if (!sealed) return base::fail(dpapi_error(sealed.error()));
    return sealed;
  }

  base::Result<Secret> unprotect(std::span<const std::uint8_t> data) const override {
    auto key = derive(false);
    if (!key) return base::fail(key.error());
    auto plain = aead_open(key->span32(), data, base::as_bytes(kAad));
    // Any failure to open, whether from a wrong key or from damaged data, is reported with the
    // other-user-or-machine text.
    if (!plain) return base::fail(dpapi_error(kErrOtherUserOrMachine));
    Secret out(*plain);
    sodium_memzero(plain->data(), plain->size());
    return out;
  }

 private:
  // The protection key; the master key is created only when protecting.
  base::Result<Secret> derive(bool create) const {
    ensure_sodium();
    if (!machine_id_ || machine_id_->empty()) return base::fail(dpapi_error(kErrNoMachineId));
    auto master = load_master(create);
    if (!master) return base::fail(master.error());
    // For uid 1000 the info is "vokra keyprotect v1|uid=1000", so each user gets a different key
    // from the same master key and machine id.
    const std::string info = std::string(kInfoPrefix) + std::to_string(uid_);
    auto okm = hkdf_sha256(master->span(), base::as_bytes(*machine_id_), base::as_bytes(info), 32);
    if (!okm) return base::fail(dpapi_error(okm.error()));
    Secret key(*okm);
    // Once the Secret holds the key, the plain HKDF output buffer is zeroed.
    sodium_memzero(okm->data(), okm->size());
    return key;
  }

  base::Result<Secret> load_master(bool create) const {
    const stdfs::path path = folder_ / kMasterName;
    // Two passes. If the first read finds no file, a key is created, and the second read returns
    // it, or the winner's key after a lost race. A file still missing after both passes gives the
    // bad master key error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto found = read_master(path);
      if (!found) return base::fail(dpapi_error(found.error()));
      if (*found) return std::move(**found);
      // Without a master key nothing protected here can be opened.
      if (!create) return base::fail(dpapi_error(kErrOtherUserOrMachine));
      if (auto made = base::fs::create_private_dirs(folder_); !made) {
        return base::fail(dpapi_error(made.error()));
      }
      if (auto made = create_master(folder_, path); !made) {
        return base::fail(dpapi_error(made.error()));
      }
    }
    return base::fail(dpapi_error(kErrBadMasterKey));
  }

  stdfs::path folder_;
  std::optional<std::string> machine_id_;
  uid_t uid_;
};

class DpapiProtector final : public KeyProtector {
 public:
  base::Result<base::Bytes> protect(std::span<const std::uint8_t> bytes) const override {
    // store::dpapi_protect answers in a Secret either way, so the protected bytes are turned back
    // into plain Bytes here.
    auto out = store::dpapi_protect(bytes, true);
    if (!out) return base::fail(out.error());
    return base::Bytes(out->data(), out->data() + out->size());
  }
  base::Result<Secret> unprotect(std::span<const std::uint8_t> data) const override {
    return store::dpapi_protect(data, false);
  }
};

}  // namespace

std::optional<std::string> system_machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = trimmed_file(path);
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

std::shared_ptr<const KeyProtector> make_user_protector(std::filesystem::path folder,
                                                        std::optional<std::string> machine_id,
                                                        uid_t uid) {
  return std::make_shared<UserProtector>(std::move(folder), std::move(machine_id), uid);
}

std::shared_ptr<const KeyProtector> dpapi_key_protector() {
  return std::make_shared<DpapiProtector>();
}

}  // namespace crypto

namespace store {

// Each call builds a fresh protector, reading the machine id and the master key file again.
base::Result<crypto::Secret> dpapi_protect(std::span<const std::uint8_t> bytes, bool protect) {
  auto p = crypto::make_user_protector(base::fs::default_data_dir(), crypto::system_machine_id(),
                                       ::getuid());
  if (!protect) return p->unprotect(bytes);
  auto out = p->protect(bytes);
  if (!out) return base::fail(out.error());
  return crypto::Secret(*out);
}

}  // namespace store
