#include "app/shell/command_call.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using Answers = std::vector<std::pair<bool, std::string>>;

shell::Reply recording(Answers& into) {
  return shell::Reply([&into](shell::Reply::Answer a) { into.emplace_back(a.ok, a.text); });
}

TEST(CommandReply, OnlyTheFirstAnswerCounts) {
  Answers got;
  {
    auto reply = recording(got);
    reply.ok("\"0.5.3\"");
    reply.err("late");
    EXPECT_TRUE(reply.answered());
  }
  EXPECT_EQ(got, (Answers{{true, "\"0.5.3\""}}));
}

TEST(CommandReply, ADroppedOrReplacedReplyAnswersSinRespuesta) {
  Answers got;
  { auto reply = recording(got); }
  {
    auto moved = recording(got);
    shell::Reply kept(std::move(moved));  // the moved-from one is empty and answers nothing
    kept = recording(got);                // the replaced one answers
    kept.err("fallo");
  }
  EXPECT_EQ(got, (Answers{{false, "sin respuesta"}, {false, "sin respuesta"}, {false, "fallo"}}));
}

TEST(CommandReply, AnUnknownNameLeavesTheCallToTheBridge) {
  Answers got;
  shell::Dispatcher knows_nothing = [](shell::CommandCall&&) { return false; };
  shell::CommandCall call{"nosuch", json::Value::object(), "main", nullptr, recording(got)};
  if (!knows_nothing(std::move(call))) call.reply.err(shell::unknown_command(call.name));
  EXPECT_EQ(got, (Answers{{false, "comando desconocido: nosuch"}}));
  EXPECT_EQ(shell::arg_error("set_settings", "s", shell::kMissingKey),
            "argumento \"s\" de set_settings: falta la clave obligatoria");
}

}  // namespace
