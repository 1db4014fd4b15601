/*
 * Tests the environment rules of the update service: which feed addresses are taken, when updates
 * are enabled, and when the test state seeds a new service. It also round-trips each state through
 * its JSON text, checks that malformed state texts are refused, and checks the quoting of the
 * manual install command.
 */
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
  // "Taken" means feed_address returned the variable unchanged. On failure the feed actually used
  // is printed.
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
  // VOKRA_DATA alone marks a test instance and turns updates off.
  env.set("VOKRA_DATA", "/x");
  EXPECT_FALSE(updates_enabled());
  // An empty value still counts, because only presence is checked.
  env.set("VOKRA_UPDATE_FEED", "");
  EXPECT_TRUE(updates_enabled());
  // VOKRA_NO_UPDATE wins over everything else.
  env.set("VOKRA_NO_UPDATE", "");
  EXPECT_FALSE(updates_enabled());

  // A null app slot is allowed, and a new service starts idle.
  auto s = feed_url("/d", "0.5.3", std::nullopt, nullptr);
  EXPECT_EQ(s->state.get().tag(), "idle");
  EXPECT_FALSE(ready_package(*s));
  // exchange replaces the state directly, without emitting, so ready_package now sees a Ready
  // path.
  s->state.exchange(UpdateState::Ready{"0.6.0", "/d/pkg.deb", "", false});
  EXPECT_EQ(ready_package(*s), std::filesystem::path("/d/pkg.deb"));
  // Any state but Ready gives no package.
  s->state.exchange(UpdateState::Downloading{"0.6.0", 1, 2});
  EXPECT_FALSE(ready_package(*s));
}

// Every variant to its JSON object and back.
class UpdateStateForm : public ::testing::TestWithParam<const char*> {};
// The expected strings list members sorted by key, with "state" among them. The serializer's
// output has to match that order exactly for the test to pass.
TEST_P(UpdateStateForm, ReadsBackAsWritten) {
  auto st = parse_update_state(GetParam());
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(serialize_update_state(*st).to_string(), GetParam());
}
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateStateForm,
    ::testing::Values(
        R"({"state":"idle"})", R"({"state":"checking"})", R"({"at":17,"state":"upToDate"})",
        R"({"important":true,"kind":null,"notes":"n","page":null,"size":null,"state":"available","version":"0.6.0"})",
        R"({"important":false,"kind":"deb","notes":"","page":"https://p.example","size":5,"state":"available","version":"0.6.0"})",
        R"({"done":1,"state":"downloading","total":9,"version":"0.6.0"})",
        R"({"important":false,"notes":"","path":"/d/v.deb","state":"ready","version":"0.6.0"})",
        R"({"error":"HTTP 404 Not Found","state":"failed"})"));

// The cases are: not JSON, not an object, an unknown tag, "ready" without path, notes and
// important, and a negative done, which is no unsigned integer.
TEST(UpdateStateRead, RefusesWhatIsNoState) {
  for (const char* bad : {"", "[]", R"({"state":"later"})", R"({"state":"ready","version":"1"})",
                          R"({"state":"downloading","version":"1","done":-1,"total":2})"}) {
    EXPECT_FALSE(parse_update_state(bad)) << bad;
  }
}

TEST(UpdateService, TheTestStateNeedsATestInstance) {
  Env env;
  env.set("VOKRA_TEST_UPDATE_STATE",
          R"({"state":"ready","version":"0.6.0","path":"/d/v.deb","notes":"","important":false})");
  // Without VOKRA_DATA the test state is ignored, even though it is valid.
  env.set("VOKRA_DATA", nullptr);
  EXPECT_EQ(feed_url("/d", "0.5.3", std::nullopt, nullptr)->state.get().tag(), "idle");
  env.set("VOKRA_DATA", "/d");
  EXPECT_EQ(ready_package(*feed_url("/d", "0.5.3", std::nullopt, nullptr)), std::filesystem::path("/d/v.deb"));
  // An unreadable state is only logged, and the service stays idle.
  env.set("VOKRA_TEST_UPDATE_STATE", "{");
  EXPECT_EQ(feed_url("/d", "0.5.3", std::nullopt, nullptr)->state.get().tag(), "idle");
}

struct ManualCase {
  const char* path;
  std::optional<std::string> kind;
  const char* want;
};
class ManualInstall : public ::testing::TestWithParam<ManualCase> {};
TEST_P(ManualInstall, AptForDebElseDnfWithOneQuotedWord) {
  EXPECT_EQ(manual_install_command(GetParam().path, GetParam().kind), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ManualInstall,
    ::testing::Values(ManualCase{"", std::nullopt, "sudo dnf install -y ''"},
                      ManualCase{"/d/v.deb", "rpm", "sudo apt install '/d/v.deb'"},
                      ManualCase{"/d/v.DEB", "rpm", "sudo dnf install -y '/d/v.DEB'"},
                      ManualCase{"/d/v.DEB", "deb", "sudo apt install '/d/v.DEB'"},
                      ManualCase{"/d/v.rpm", std::nullopt, "sudo dnf install -y '/d/v.rpm'"},
                      ManualCase{"a'b.rpm", std::nullopt, R"(sudo dnf install -y 'a'\''b.rpm')"},
                      ManualCase{"''", "deb", R"(sudo apt install ''\'''\''')"}));

}  // namespace
}  // namespace update
