// For tests: a fresh migrated store in a temporary folder of its own, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "core/store/migrate.h"

namespace store::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vokra-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = store::migrate(dir_ / "vokra.db");
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  store::Db& db() { return *db_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<store::Db> db_;
};

}  // namespace store::testing
