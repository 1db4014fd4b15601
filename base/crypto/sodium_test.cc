/*
 * Checks that eight threads calling ensure_sodium at once, then one more call, leave libsodium
 * initialised.
 */
#include "base/crypto/sodium.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>
#include <vector>

namespace {

TEST(EnsureSodium, InitialisesOnceEvenFromManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { crypto::ensure_sodium(); });
  for (auto& t : threads) t.join();
  crypto::ensure_sodium();
  EXPECT_EQ(sodium_init(), 1);  // 1: already initialised
}

}  // namespace
