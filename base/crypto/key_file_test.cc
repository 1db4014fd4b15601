/*
 * Tests how key files are read and how the user protector behaves. A table of raw file contents is
 * unwrapped with no protector. The protector made by make_user_protector is expected to round-trip
 * a key, and to refuse it under another machine id, another user id or another directory. It must
 * also keep its master key file with owner-only permissions, report a bad master key, and end up
 * with a single master key when several threads create it at once. Each protector test gets its
 * own temporary directory, which is emptied before and after the test.
 */
#include "base/crypto/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto/user_protector.h"
#include "base/encoding.h"

namespace {

namespace stdfs = std::filesystem;

// Copies the characters of `s` byte for byte, with no encoding step and no terminator.
base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
// Reads the secret's bytes back as a string so they can be compared with the table's literal keys.
std::string text(const crypto::Secret& s) { return std::string(base::as_text(s.span())); }

// In each case exactly one of `key` and `error` is set: a key for a file expected to unwrap, an
// error text for one expected to fail.
struct UnwrapCase {
  const char* name;
  std::string file;
  const char* key;    // expected key bytes, or nullptr
  const char* error;  // expected error, or nullptr
};

class UnwrapTest : public ::testing::TestWithParam<UnwrapCase> {};

TEST_P(UnwrapTest, WithoutProtector) {
  const auto& c = GetParam();
  // Passing an explicit null protector keeps any process-wide registered protector out of these
  // results, so mode 1 must always fail here.
  auto got = crypto::unwrap_key_file(bytes(c.file), nullptr);
  if (c.key != nullptr) {
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(text(*got), c.key) << c.name;
  } else {
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

using namespace std::string_literals;
// The `s` suffix is needed on cases with an embedded `\0`: "WKPF\0key"s keeps all 8 bytes, whereas
// a plain literal would stop at the `\0` and leave "WKPF". "magiconly" is 4 bytes, so it counts as
// the earliest form and the key is "WKPF" itself. "mode0empty" is 5 bytes, so it has a mode byte 0
// and an empty key. For unknown modes the error text ends in the mode byte's value, e.g. 7.
INSTANTIATE_TEST_SUITE_P(
    Table, UnwrapTest,
    ::testing::Values(
        UnwrapCase{"raw", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef",
                   nullptr},
        UnwrapCase{"mode0", "WKPF\0key"s, "key", nullptr},
        UnwrapCase{"mode0empty", "WKPF\0"s, "", nullptr},
        UnwrapCase{"magiconly", "WKPF", "WKPF", nullptr},
        UnwrapCase{"mode1", "WKPF\1data"s, nullptr,
                   "la llave está protegida y no hay protector registrado"},
        UnwrapCase{"mode2", "WKPF\2data"s, nullptr, "formato de llave desconocido 2"},
        UnwrapCase{"mode7", "WKPF\7"s, nullptr, "formato de llave desconocido 7"}),
    [](const auto& info) { return std::string(info.param.name); });

class ProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path combines the process id and the test name, so concurrent test processes and tests
    // in this fixture never share a directory.
    dir_ = stdfs::temp_directory_path() /
           ("vokra-protector-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier crashed run, so each test starts with no master key file.
    stdfs::remove_all(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path dir_;
};

TEST_F(ProtectorTest, RoundTripsAndBindsToMachineAndUser) {
  auto mine = crypto::make_user_protector(dir_ / "data", "machine-a", 1000);
  auto file = crypto::wrap_key_file(bytes("secret key bytes"), mine.get());
  ASSERT_TRUE(file) << file.error().display();
  // Byte 4 follows the 4-byte magic and is the mode byte; 1 marks the key as held in the
  // protector's protected form.
  EXPECT_EQ(file->data()[4], 1);
  auto back = crypto::unwrap_key_file(file->span(), mine.get());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(text(*back), "secret key bytes");

  // Protecting a key is expected to have created the master key file: 32 bytes, readable only by
  // its owner, inside a directory only its owner can enter.
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "data" / "keyprotect.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Each of these protectors differs from `mine` in exactly one thing (machine id, user id or
  // directory), and each must refuse the file with the same message.
  for (auto other : {crypto::make_user_protector(dir_ / "data", "machine-b", 1000),
                     crypto::make_user_protector(dir_ / "data", "machine-a", 1001),
                     crypto::make_user_protector(dir_ / "elsewhere", "machine-a", 1000)}) {
    auto refused = crypto::unwrap_key_file(file->span(), other.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "DPAPI: la llave es de otro usuario o de otra máquina");
  }
  // With no machine id, protect fails outright instead of binding to nothing.
  auto no_id = crypto::make_user_protector(dir_ / "data", std::nullopt, 1000);
  EXPECT_EQ(no_id->protect(bytes("k")).error().message(),
            "DPAPI: no hay identificador de máquina");
}

TEST_F(ProtectorTest, BadMasterKeyIsReported) {
  stdfs::create_directories(dir_);
  { std::ofstream(dir_ / "keyprotect.key") << "short"; }
  auto p = crypto::make_user_protector(dir_, "m", 1);
  EXPECT_EQ(p->protect(bytes("k")).error().message(), "DPAPI: llave maestra no válida");
}

TEST_F(ProtectorTest, ConcurrentFirstStartsAgreeOnOneMasterKey) {
  std::vector<base::Bytes> sealed(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // `i` is captured by value so each thread writes its own slot; `sealed` and the protector
    // directory are shared.
    threads.emplace_back([&, i] {
      auto p = crypto::make_user_protector(dir_, "m", 1);
      auto s = p->protect(bytes("k"));
      if (s) sealed[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  // A protector built after all threads finished must open every result, which holds only if all
  // eight threads used one master key.
  auto p = crypto::make_user_protector(dir_, "m", 1);
  for (const auto& s : sealed) {
    auto back = p->unprotect(s);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(text(*back), "k");
  }
  std::size_t files = 0;
  for (const auto& e : stdfs::directory_iterator(dir_)) {
    (void)e;
    ++files;
  }
  // The directory must hold exactly one entry, the master key file.
  EXPECT_EQ(files, 1u);  // no temporary left behind
}

}  // namespace
