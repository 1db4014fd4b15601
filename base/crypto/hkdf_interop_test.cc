// HKDF-SHA256 against an independent implementation: python3-cryptography's HKDF, run as a
// child process over random inputs (printed on a mismatch, so that a failure can be replayed).
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto/hkdf.h"
#include "base/crypto/sodium.h"
#include "base/crypto/testing.h"
#include "base/encoding.h"

namespace {

// Reads the arguments in groups of four (ikm, salt and info as hex, then a decimal length) and
// prints one hex line per group, in order. `salt or None` passes an empty salt as no salt. The
// script sits inside single quotes in the shell command, so it must contain none itself.
constexpr const char* kPython = R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
a = sys.argv[1:]
for i in range(0, len(a), 4):
    ikm, salt, info = (bytes.fromhex(x) for x in a[i:i + 3])
    hkdf = HKDF(algorithm=hashes.SHA256(), length=int(a[i + 3]), salt=salt or None, info=info)
    print(hkdf.derive(ikm).hex())
)";

using crypto::testing::hex;

std::vector<std::uint8_t> random_bytes(std::size_t max_len) {
  // The length is uniform over 0 to max_len inclusive, so empty inputs do occur.
  std::vector<std::uint8_t> v(randombytes_uniform(static_cast<std::uint32_t>(max_len + 1)));
  if (!v.empty()) randombytes_buf(v.data(), v.size());  // libsodium wants a non-null pointer
  return v;
}

struct Case {
  std::vector<std::uint8_t> ikm, salt, info;
  std::size_t length;
};

TEST(HkdfInterop, MatchesPythonCryptography) {
  crypto::ensure_sodium();
  std::vector<Case> cases;
  for (int i = 0; i < 8; ++i) {
    // Output lengths run from 1 to 8160 (1 + uniform(8160) gives 1 to 8160), which is the whole
    // range hkdf_sha256 accepts.
    cases.push_back({random_bytes(100), random_bytes(100), random_bytes(100),
                     1 + randombytes_uniform(255 * 32)});
  }
  cases.push_back({random_bytes(64), {}, {}, 32});  // the empty salt and info of our callers

  // All cases go to a single python3 process, so the interpreter starts only once.
  std::string command = "python3 -c '" + std::string(kPython) + "'";
  for (const Case& c : cases) {
    command += " '" + hex(c.ikm) + "' '" + hex(c.salt) + "' '" + hex(c.info) + "' " +
               std::to_string(c.length);
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  int status = ::pclose(pipe);
  // A nonzero status covers both a failed script and a missing module.
  ASSERT_EQ(status, 0) << "python3 with python3-cryptography is needed (scripts/install-deps)";

  std::size_t pos = 0;
  for (const Case& c : cases) {
    // Lines are matched to cases by position, which relies on the script printing in argument
    // order.
    std::size_t end = output.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "python printed too few lines";
    std::string want = output.substr(pos, end - pos);
    pos = end + 1;
    auto okm = crypto::hkdf_sha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().display();
    EXPECT_EQ(hex(*okm), want) << "ikm " << hex(c.ikm) << " salt " << hex(c.salt) << " info "
                               << hex(c.info) << " length " << c.length;
  }
}

}  // namespace
