#include "app/update/service.h"

#include <gtest/gtest.h>

#include "app/testing/scoped_env.h"

namespace update {
namespace {

using Env = apptest::ScopedEnv;

struct FeedCase {
  const char* env;
  bool taken;
};

class UpdateFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(UpdateFeed, TakesOnlyHttpsOrLoopbackHttp) {
  Env env;
  env.set("VOKRA_UPDATE_FEED", GetParam().env);
  EXPECT_EQ(feed_address() == GetParam().env, GetParam().taken) << feed_address();
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFeed,
    ::testing::Values(FeedCase{"https://feed.example/v.json", true},
                      FeedCase{"http://127.0.0.1:8080/feed", true},
                      FeedCase{"http://localhost/feed", true}, FeedCase{"http://localhost", true},
                      FeedCase{"http://example.com/feed", false},
                      FeedCase{"http://localhost.example.com/feed", false},
                      FeedCase{"http://127.0.0.1@example.com/", false},
                      FeedCase{"http://localhost:x/", false}, FeedCase{"https://", false},
                      FeedCase{"ftp://127.0.0.1/", false}));

TEST(UpdateService, WithoutAFeedVariableTheBuiltInFeedServesAndUpdatesFollowTheVariables) {
  Env env;
  env.set("VOKRA_UPDATE_FEED", nullptr);
  env.set("VOKRA_NO_UPDATE", nullptr);
  env.set("VOKRA_DATA", nullptr);
  EXPECT_EQ(feed_address(), VOKRA_UPDATE_FEED_URL);
  EXPECT_TRUE(updates_enabled());
  env.set("VOKRA_DATA", "/x");
  EXPECT_FALSE(updates_enabled());
  env.set("VOKRA_UPDATE_FEED", "");
  EXPECT_TRUE(updates_enabled());
  env.set("VOKRA_NO_UPDATE", "");
  EXPECT_FALSE(updates_enabled());

  auto s = feed_url("/d", "0.5.3", std::nullopt, nullptr);
  EXPECT_EQ(s->state.get().state, "idle");
  EXPECT_FALSE(ready_package(*s));
  s->state.exchange(UpdateState{"ready", "/d/pkg.deb"});
  EXPECT_EQ(ready_package(*s), std::filesystem::path("/d/pkg.deb"));
}

}  // namespace
}  // namespace update
