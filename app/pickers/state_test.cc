/*
 * Tests the process-wide picked set and roots: path equality by components, root coverage, and the
 * reset past the bound.
 */
#include "app/pickers/state.h"

#include <gtest/gtest.h>

namespace {

// One process-wide set: each case uses paths of its own.
TEST(PickedFiles, EqualAsPathsNotAsText) {
  pickers::allow_path("/home/ana/Fotos/playa.png");
  for (auto same : {"/home/ana/Fotos/playa.png", "/home//ana/./Fotos/playa.png",
                    "/home/ana/Fotos/playa.png/"}) {
    EXPECT_TRUE(pickers::is_allowed(same)) << same;
  }
  // Letter case, a relative form, an added suffix and a backslash inside a component each make a
  // different path.
  for (auto other : {"/home/ana/fotos/playa.png", "/home/ana/Fotos/Playa.png",
                     "home/ana/Fotos/playa.png", "/home/ana/Fotos/playa.png.bak",
                     "/home/ana/Fotos\\playa.png"}) {
    EXPECT_FALSE(pickers::is_allowed(other)) << other;
  }
}

TEST(PickedFiles, ARootCoversItselfAndBelowButNoParentStep) {
  pickers::add_root("/srv/Fotos");
  EXPECT_TRUE(pickers::is_allowed("/srv/Fotos"));
  // ".." inside a name is not a parent step; only a whole ".." component is refused.
  EXPECT_TRUE(pickers::is_allowed("/srv/Fotos/2024/a..b.png"));
  EXPECT_FALSE(pickers::is_allowed("/srv/Fotos/../secret.txt"));
  EXPECT_FALSE(pickers::is_allowed("/srv/Fotos2/a.png"));
  EXPECT_FALSE(pickers::is_allowed("/srv"));
}

TEST(PickedFiles, PastTheBoundTheSetStartsAgain) {
  std::vector<std::string> paths;
  // Fills to exactly the bound, whatever earlier tests already added, so the counts below hold in
  // any test order.
  while (pickers::picked_count() + paths.size() < pickers::kPickedBound) {
    paths.push_back("/bound/" + std::to_string(paths.size()));
  }
  pickers::allow_paths(paths);
  ASSERT_EQ(pickers::picked_count(), 1000u);
  pickers::allow_path("/bound/one-more");  // 1000 members: kept
  EXPECT_EQ(pickers::picked_count(), 1001u);
  EXPECT_TRUE(pickers::is_allowed("/bound/0"));
  pickers::allow_path("/bound/last");  // 1001 members: emptied first
  EXPECT_EQ(pickers::picked_count(), 1u);
  EXPECT_TRUE(pickers::is_allowed("/bound/last"));
  EXPECT_FALSE(pickers::is_allowed("/bound/0"));
}

}  // namespace
