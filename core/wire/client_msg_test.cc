/*
 * Checks ClientMsg's compact writing against a table with at least one expected text for every
 * alternative, then reading back and the app label. The write cases fix several rules: the tag
 * comes first and fields follow in declared order. Absent optional strings are written as null,
 * while an absent ttl_min is left out. Quotes and newlines are escaped, non-ASCII text passes
 * through as raw UTF-8 bytes, and integer extremes are written exactly. The read cases show that
 * members may arrive in any order and that a missing or unknown op fails.
 */
#include "core/wire/client_msg.h"

#include <gtest/gtest.h>

#include <string>

namespace wire {
namespace {

// The event has an encrypted payload and no body, so its writing shows body as null beside enc.
model::Event sample_event() {
  model::Event e;
  e.channel = "c1";
  e.author = "ab";
  e.person = "p1";
  e.seq = 3;
  e.ts = 1700;
  e.kind = model::EventKind::msg;
  e.enc = model::Enc{7, "Zm9v"};
  e.sig = "cd";
  return e;
}

struct WriteCase {
  ClientMsg msg;
  std::string want;
};

class ClientMsgWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ClientMsgWriteTest, WritesTagFirstThenFieldsInOrder) {
  EXPECT_EQ(GetParam().msg.serialize(), GetParam().want);
}

// Ping with -1 shows that t is signed. Ack with the largest unsigned 64-bit value shows the cursor
// written in full, without rounding. The two Invite cases contrast ttl_min being left out with
// person being written as null.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientMsgWriteTest,
    ::testing::Values(
        WriteCase{ClientMsg::Ping{5}, R"({"op":"ping","t":5})"},
        WriteCase{ClientMsg::Ping{-1}, R"({"op":"ping","t":-1})"},
        WriteCase{ClientMsg::Hello{1, "probe", 0, {}},
                  R"({"op":"hello","proto":1,"app":"probe","cursor":0,"caps":[]})"},
        WriteCase{ClientMsg::Hello{1, "Vokra 0.5.3", 42, {"avatars", "endpoints"}},
                  R"({"op":"hello","proto":1,"app":"Vokra 0.5.3","cursor":42,)"
                  R"("caps":["avatars","endpoints"]})"},
        WriteCase{ClientMsg::PairStart{"12", "c3Bh"},
                  R"({"op":"pair_start","slot":"12","spake":"c3Bh"})"},
        WriteCase{ClientMsg::PairFinish{"bWFj", "Ana \"A\"\nB", "pc", "linux", "0a"},
                  R"({"op":"pair_finish","mac":"bWFj","person_name":"Ana \"A\"\nB",)"
                  R"("device_name":"pc","os":"linux","boxkey":"0a"})"},
        WriteCase{ClientMsg::PairFinish{"m", "Zoë", "pc", "linux", "0a"},
                  "{\"op\":\"pair_finish\",\"mac\":\"m\",\"person_name\":\"Zo\xc3\xab\","
                  "\"device_name\":\"pc\",\"os\":\"linux\",\"boxkey\":\"0a\"}"},
        WriteCase{ClientMsg::Push{}, R"({"op":"push","events":[]})"},
        WriteCase{ClientMsg::Push{{sample_event()}},
                  R"({"op":"push","events":[{"v":1,"channel":"c1","author":"ab","person":"p1",)"
                  R"("seq":3,"ts":1700,"kind":"msg","body":null,"enc":{"epoch":7,"ct":"Zm9v"},)"
                  R"("sig":"cd"}]})"},
        WriteCase{ClientMsg::Ack{18446744073709551615u},
                  R"({"op":"ack","cursor":18446744073709551615})"},
        WriteCase{ClientMsg::Read{"c1", 9}, R"({"op":"read","channel":"c1","upto":9})"},
        WriteCase{ClientMsg::Typing{"c1"}, R"({"op":"typing","channel":"c1"})"},
        WriteCase{ClientMsg::Invite{"Ana", model::Role::member, std::nullopt, std::nullopt},
                  R"({"op":"invite","name":"Ana","role":"member","person":null})"},
        WriteCase{ClientMsg::Invite{"", model::Role::admin, "p1", 1440},
                  R"({"op":"invite","name":"","role":"admin","person":"p1","ttl_min":1440})"},
        WriteCase{ClientMsg::InvitesList{}, R"({"op":"invites_list"})"},
        WriteCase{ClientMsg::InviteCancel{"12"}, R"({"op":"invite_cancel","slot":"12"})"},
        WriteCase{ClientMsg::Settings{{model::AiMode::mentions, true, "e"}},
                  R"({"op":"settings","settings":{"ai_default":"mentions","read_receipts":true,)"
                  R"("ai_engine":"e"}})"},
        WriteCase{ClientMsg::RevokeDevice{"ab"}, R"({"op":"revoke_device","key":"ab"})"},
        WriteCase{ClientMsg::SetAvatar{"p1", std::nullopt},
                  R"({"op":"set_avatar","person":"p1","data":null})"},
        WriteCase{ClientMsg::SetAvatar{"p1", "aGk"},
                  R"({"op":"set_avatar","person":"p1","data":"aGk"})"},
        WriteCase{ClientMsg::RenameAi{"p9", "Bot"},
                  R"({"op":"rename_ai","person":"p9","name":"Bot"})"},
        WriteCase{ClientMsg::RemovePerson{"p2"}, R"({"op":"remove_person","person":"p2"})"},
        WriteCase{ClientMsg::Unknown{}, R"({"op":"unknown"})"}));

TEST(ClientMsgTest, ReadsBackAnyMemberOrder) {
  // op comes after t here, yet the message reads back equal.
  auto m = ClientMsg::from_str(R"({"t":5,"op":"ping"})");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*m, ClientMsg(ClientMsg::Ping{5}));

  // person as null and ttl_min missing both read back as nullopt.
  auto inv = ClientMsg::from_str(R"({"person":null,"role":"ia","op":"invite","name":"x"})");
  ASSERT_TRUE(inv) << inv.error().display();
  EXPECT_EQ(*inv, ClientMsg(ClientMsg::Invite{"x", model::Role::ia, std::nullopt, std::nullopt}));

  // InvitesList has no fields, so only the tag is needed.
  EXPECT_TRUE(ClientMsg::from_str(R"({"op":"invites_list"})"));
  // An op that matches no alternative fails; the next case fails because op is missing.
  EXPECT_FALSE(ClientMsg::from_str(R"({"op":"nope"})"));
  EXPECT_FALSE(ClientMsg::from_str(R"({"t":5})"));
}

// The expected text follows the version compiled in, so it changes whenever that version does.
TEST(ClientMsgTest, AppLabelNamesTheVersion) { EXPECT_EQ(app_label(), "Vokra 0.5.3"); }

}  // namespace
}  // namespace wire
