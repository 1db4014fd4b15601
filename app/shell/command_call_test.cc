/*
 * Checks Reply's once-only rule, the kNoReply answer of replies dropped or assigned over, the
 * bridge's handling of an unknown name, and how bridge_answer turns answers into status, type and
 * body.
 */
#include "app/shell/command_call.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using Answers = std::vector<std::pair<bool, std::string>>;

// Records only ok and text; the vector must outlive the reply, since its destructor may still
// answer into it.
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
  // Plays the bridge's part: the dispatcher returned false, so the call is still whole and its
  // reply answers the unknown name.
  if (!knows_nothing(std::move(call))) call.reply.err(shell::unknown_command(call.name));
  EXPECT_EQ(got, (Answers{{false, "comando desconocido: nosuch"}}));
  EXPECT_EQ(shell::arg_error("set_settings", "s", shell::kMissingKey),
            "argumento \"s\" de set_settings: falta la clave obligatoria");
}

TEST(CommandReply, RawBytesAnswerWithTheirTypeOnBothRoutes) {
  std::vector<shell::Reply::Answer> got;
  // The temporary answers before it is destroyed at the end of the statement, so it adds no
  // kNoReply.
  shell::Reply([&got](shell::Reply::Answer a) { got.push_back(std::move(a)); })
      .ok_bytes("image/png", std::string("\x89PNG\0\r\n", 7));
  ASSERT_EQ(got.size(), 1u);
  struct Case {
    shell::Reply::Answer answer;
    int status;
    std::string type, body;
  };
  const Case cases[] = {
      {got[0], 200, "image/png", std::string("\x89PNG\0\r\n", 7)},
      {{true, "[1]", {}}, 200, "application/json", "[1]"},
      {{false, "no \"x\"", {}}, 400, "application/json", R"("no \"x\"")"},
      {{false, "comando desconocido: x", "image/png"}, 404, "application/json", R"("comando desconocido: x")"},
  };
  for (const auto& c : cases) {
    // Success cases pass 400 as the error status, so a wrong status would show. The last case also
    // shows that an error ignores its type and goes out as JSON with 404.
    auto out = shell::bridge_answer(c.answer, c.status == 200 ? 400 : c.status);
    EXPECT_EQ(out.status, c.status) << c.answer.text;
    EXPECT_EQ(out.type, c.type) << c.answer.text;
    EXPECT_EQ(out.body, c.body) << c.answer.text;
  }
}

}  // namespace
