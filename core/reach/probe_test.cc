#include "core/reach/probe.h"

#include <gtest/gtest.h>

#include "core/model/unicode.h"

namespace {

TEST(ProbeAnswerTest, NeedPairIsNamedAndOthersAreCutAtFortyCharacters) {
  EXPECT_EQ(reach::answer_text(wire::ServerMsg(wire::ServerMsg::NeedPair{})), "need_pair");

  const wire::ServerMsg short_msg(wire::ServerMsg::CaughtUp{7});
  EXPECT_EQ(reach::answer_text(short_msg), short_msg.debug_text());

  // Two-byte characters: a cut by bytes would keep 20 of them, or split one.
  const wire::ServerMsg wide(wire::ServerMsg::Error{"ñññññññññññññññññññññññññññññññññññññññññññññññ"});
  const std::string cut = reach::answer_text(wide);
  EXPECT_EQ(text::count_scalars(cut), 40u);
  EXPECT_GT(cut.size(), 40u);
  EXPECT_TRUE(wide.debug_text().starts_with(cut));
}

}  // namespace
