// The command table through dispatch: which names it knows, the argument errors in decoding
// order, and the rows not built yet.
#include "app/commands/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/commands/table.h"

namespace {

using Answer = shell::Reply::Answer;

// The shared future stays readable after the call itself has been moved into dispatch.
struct Sent {
  shell::CommandCall call;
  std::shared_future<Answer> answer;
};

// A call without an application; its answer lands in the future.
Sent call_of(std::string name, std::variant<json::Value, std::string> args) {
  // The promise lives behind a shared_ptr so the Reply's callback can hold it; the callback sets
  // its value once.
  auto promise = std::make_shared<std::promise<Answer>>();
  Sent s{.call = {}, .answer = promise->get_future().share()};
  s.call.name = std::move(name);
  s.call.args = std::move(args);
  s.call.reply = shell::Reply([promise](Answer a) { promise->set_value(std::move(a)); });
  return s;
}

// Dereferences without checking, so it is used only for JSON literals written in this test.
json::Value object(const char* text) { return *json::Value::from_str(text); }

// Async rows answer after dispatch returns. The five-second wait turns a row that never answers
// into a failed answer instead of a hang.
Answer wait(const std::shared_future<Answer>& f) {
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {false, "sin respuesta a tiempo"};
  return f.get();
}

TEST(CommandTable, KnowsEachNameExactly) {
  // Near misses (case, a trailing space, a prefix, a suffix, empty) are all unknown. dispatch
  // returns false and leaves the reply unanswered.
  for (const char* name : {"Boot", "boot ", "create_channels", "own_device_links_x", "", "boo", "zzzz"}) {
    auto s = call_of(name, json::Value::object());
    EXPECT_FALSE(commands::dispatch(std::move(s.call))) << name;
    EXPECT_FALSE(s.call.reply.answered()) << name;  // left for the bridge to answer
  }
  int sync = 0, inline_ = 0, async = 0;
  // Every row must be found by its own name as the same entry. With no application, each one
  // answers with some text, whether an argument error or not_available.
  for (const auto& row : commands::commands()) {
    EXPECT_EQ(commands::find_command(row.name), &row) << row.name;
    auto s = call_of(std::string(row.name), json::Value::object());
    EXPECT_TRUE(commands::dispatch(std::move(s.call))) << row.name;
    EXPECT_FALSE(wait(s.answer).text.empty()) << row.name;
    switch (row.kind) {
      case commands::CommandKind::sync: ++sync; break;
      case commands::CommandKind::inline_: ++inline_; break;
      case commands::CommandKind::async: ++async; break;
    }
  }
  // The three kinds add up to the table's 88 rows.
  EXPECT_EQ(sync, 38);
  EXPECT_EQ(inline_, 10);
  EXPECT_EQ(async, 40);
}

// One call and the exact error text its first failing argument must produce.
struct ArgCase {
  const char* command;
  const char* args;  // JSON, or raw bytes when `bytes`
  bool bytes;
  const char* want;
};

class ArgErrorTest : public ::testing::TestWithParam<ArgCase> {};

// With no application the context's state is null. A call whose arguments all decode therefore
// answers not_available.
TEST_P(ArgErrorTest, FirstFailingArgumentInTableOrder) {
  const ArgCase& c = GetParam();
  auto s = c.bytes ? call_of(c.command, std::string(c.args)) : call_of(c.command, object(c.args));
  ASSERT_TRUE(commands::dispatch(std::move(s.call)));
  const Answer a = wait(s.answer);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, c.want);
}

// The raw-bytes case fails on "space", the first argument in table order. Rows with complete
// arguments, such as call_start and screen_view, get past decoding to not_available.
INSTANTIATE_TEST_SUITE_P(Table, ArgErrorTest, ::testing::Values(
    ArgCase{"react", R"({"space":"s","id":"x"})", false,
            "argumento \"emoji\" de react: falta la clave obligatoria"},
    ArgCase{"messages", R"({"space":"s","channel":"c","before":"x"})", false,
            "argumento \"before\" de messages: invalid type: string \"x\", expected i64"},
    ArgCase{"messages", R"({"space":"s","channel":"c","limit":1.0})", false,
            "argumento \"limit\" de messages: invalid type: floating point `1.0`, expected u32"},
    ArgCase{"messages", R"({"space":"s","channel":"c","limit":-1})", false,
            "argumento \"limit\" de messages: invalid value: integer `-1`, expected u32"},
    ArgCase{"messages", R"({"before":"x"})", false, "argumento \"space\" de messages: falta la clave obligatoria"},
    ArgCase{"messages", "hola", true, "argumento \"space\" de messages: se esperaba JSON y llegaron bytes"},
    // Missing or null optionals are absent: the row gets past them to its (missing) body.
    ArgCase{"messages", R"({"space":"s","channel":"c","before":null})", false, "not_available"},
    ArgCase{"set_active", R"({"space":5})", false,
            "argumento \"space\" de set_active: invalid type: integer `5`, expected a string"},
    ArgCase{"invite", R"({"space":"s","name":"Bea","role":"owner"})", false,
            "argumento \"role\" de invite: unknown variant `owner`, expected one of `admin`, `member`, `ia`"},
    ArgCase{"send", R"({"space":"s","channel":"c","text":"t","mentions":[],"paths":[],"inline":[{"name":"a"}]})",
            false, "argumento \"inline\" de send: missing field `data`"},
    ArgCase{"note_save", R"({"space":"s","title":"t","bodyMd":"b","source":[],"files":[]})", false,
            "argumento \"source\" de note_save: invalid type: sequence, expected a map"},
    ArgCase{"gallery_page", R"({"offset":0,"limit":-2})", false,
            "argumento \"limit\" de gallery_page: invalid value: integer `-2`, expected u32"},
    ArgCase{"set_settings", R"({})", false, "argumento \"s\" de set_settings: falta la clave obligatoria"},
    // Async rows answer their argument errors from the runtime, after dispatch returned.
    ArgCase{"join", R"({"name":"Eva"})", false, "argumento \"code\" de join: falta la clave obligatoria"},
    ArgCase{"call_start", R"({"space":"s","channel":"c","media":"audio","ring":[],"text":"t"})", false,
            "not_available"},
    ArgCase{"screen_view", R"({"space":"s","msg":"m","title":"t","ui":null,"force":false})", false,
            "not_available"}));

}  // namespace
