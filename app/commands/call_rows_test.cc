// The call and update rows through dispatch: the helper's commands as the helper's slot receives
// them, the recent calls of a real store, and the update rows without a service.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/call/control.h"
#include "app/commands/testing_dispatch.h"
#include "app/lib/testing_app.h"
#include "base/clock.h"
#include "core/client/publications/calls.h"

namespace {

using Answer = shell::Reply::Answer;

// Clearing the helper on teardown keeps a sender set in one test, which captures that test's local
// vector, from being called by a later one.
class CallRowsTest : public apptest::DispatchTest {
 protected:
  ~CallRowsTest() override { call::clear_helper(); }
};

// Frames one record as the byte 0x02, then the JSON's length in 4 big-endian bytes, then the JSON.
// A 30-byte JSON starts 02 00 00 00 1E.
std::string record(std::string_view json) {
  std::string r(1, '\x02');
  for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((json.size() >> shift) & 0xFF);
  return r + std::string(json);
}

TEST_F(CallRowsTest, HelperCommandsReachTheHelperAsRecordsAndAnswerNullEitherWay) {
  // With no helper set the record is dropped, yet the command still answers null.
  EXPECT_EQ(call("call_test_speaker", "{}").text, "null");  // no helper: dropped
  std::vector<std::string> sent;
  call::set_helper([&](std::string r) { sent.push_back(std::move(r)); });
  for (auto [name, args] : {std::pair{"call_device", R"({"kind":"mic","id":"x"})"},
                            std::pair{"call_noise", R"({"level":"high"})"},
                            std::pair{"call_test_speaker", "{}"}}) {
    const Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name;
    EXPECT_EQ(a.text, "null") << name;
  }
  // Each record's keys come out in sorted order, with "cmd" before "id" before "kind".
  EXPECT_EQ(sent, (std::vector<std::string>{record(R"({"cmd":"device","id":"x","kind":"mic"})"),
                                            record(R"({"cmd":"ns","level":"high"})"),
                                            record(R"({"cmd":"test_speaker"})")}));
}

// Before any call the list is "[]", and an unknown space answers "no_space". After one call
// message is posted, the entry shows "call" before "channel".
TEST_F(CallRowsTest, RecentCallsKeepTheirMemberOrder) {
  auto space = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}});
  ASSERT_TRUE(space.client);
  EXPECT_EQ(call("call_open", R"({"space":"s1"})").text, "[]");
  EXPECT_EQ(call("call_open", R"({"space":"s2"})").text, "no_space");
  model::Call c;
  c.id = "k1";
  c.media = "video";
  c.started = base::now_ms();
  auto msg = client::post_call_message(*space.client, "c-general", "Call", c);
  ASSERT_TRUE(msg) << msg.error().display();
  const Answer a = call("call_open", R"({"space":"s1"})");
  ASSERT_TRUE(a.ok) << a.text;
  auto v = json::Value::from_str(a.text);
  ASSERT_TRUE(v && v->is_array() && v->as_array().size() == 1) << a.text;
  const std::string text = a.text;
  EXPECT_LT(text.find(R"("call":{"id":"k1","state":"live")"), text.find(R"("channel":"c-general")")) << text;
  EXPECT_NE(text.find(R"("msg":")" + *msg + R"(","person":"p-ana"})"), std::string::npos) << text;
}

TEST_F(CallRowsTest, UpdateRowsWithoutAServiceAreIdle) {
  EXPECT_EQ(call("update_state", "{}").text, R"({"installKind":null,"state":"idle"})");
  EXPECT_EQ(call("update_reveal", "{}").text, "no_update");
}

}  // namespace
