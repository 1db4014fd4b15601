// The rows of channels, avatars, spaces and people through dispatch, on a space joined in a temp
// folder with the core's fixture peers. Where the anchor is asked, the test plays it on the
// space's session queue.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "app/commands/testing_dispatch.h"
#include "app/lib/testing_app.h"
#include "core/client/messaging/channels.h"
#include "core/client/meta.h"
#include "core/client/session_queue.h"
#include "core/invite_link/invite_link.h"

namespace {

using Answer = shell::Reply::Answer;
using namespace std::chrono_literals;

// Each test starts with space s1, named Acme, joined with one public channel c-general and no
// session.
class PeopleRowsTest : public apptest::DispatchTest {
 protected:
  void SetUp() override {
    space_ = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}});
    ASSERT_TRUE(space_.client);
  }
  client::Client& c() { return *space_.client; }

  // A live session whose queue the test reads, and the anchor's announced capabilities.
  void go_online(std::vector<std::string> caps) {
    // The capabilities are set before the session exists. sender_ is kept so sent() can read what
    // the space queued for the anchor.
    c().caps.exchange(std::move(caps));
    sender_ = client::new_session_sender();
    c().session.exchange(client::LiveSession{nullptr, sender_});
    client::set_connection_state(c(), client::ConnectionState::online);
  }

  // The directory of the fixture's Ana and Eva, with Nova the AI and a former member Leo.
  void with_nova() {
    using namespace client::testing;
    // Ana's device key is this client's, so the client's own person is p-ana. Leo (index 3) is
    // marked inactive just below. The directory is signed by the fixture anchor, so set_directory
    // accepts it.
    model::Directory dir;
    dir.space = "s1";
    dir.version = 2;
    dir.persons = {person("p-ana", "Ana", model::Role::admin), person("p-eva", "Eva", model::Role::member),
                   person("p-nova", "Nova", model::Role::ia), person("p-leo", "Leo", model::Role::member)};
    dir.persons[3].active = false;
    dir.devices = {device(c().device_key(), base::hex_encode(c().keys().box_public), "p-ana"),
                   device(space_.eva->device_key(), space_.eva->box_public_hex(), "p-eva")};
    ASSERT_TRUE(set_directory(c(), space_.anchor->sign(dir)));
  }

  // What the space sent the anchor so far.
  std::vector<wire::ClientMsg> sent() {
    std::vector<wire::ClientMsg> out;
    while (auto m = sender_->try_receive()) out.push_back(std::move(*m));
    return out;
  }

  // Starts `name` and answers the first request that reaches the anchor through `slot`.
  Answer answered(const std::string& name, const std::string& args,
                  base::sync::Guarded<std::optional<client::ReplySender>>& slot, base::Result<std::string> reply) {
    // Polls the reply slot every 10 ms, up to 300 times (about 3 seconds). When the command has
    // filled the slot, the thread takes the sender and answers it once with reply. If no request
    // comes, the thread gives up and reply goes unused.
    std::thread anchor([&] {
      for (int i = 0; i < 300; ++i) {
        if (auto s = slot.exchange(std::nullopt)) {
          (*s)(std::move(reply));
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    // call blocks this thread until the command answers. The anchor thread answers it from the
    // side, and join waits for that thread to end.
    Answer a = call(name, args);
    anchor.join();
    return a;
  }

  apptest::Space space_;
  client::SessionSender sender_;
};

struct ActionCase {
  const char* space;
  const char* action;
  const char* want;
};

class ChannelActionWords : public PeopleRowsTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ChannelActionWords, ExactWordsOnlyAndTheSpaceFirst) {
  const auto& p = GetParam();
  const std::string args =
      std::string(R"({"space":")") + p.space + R"(","channel":"c-general","action":")" + p.action + R"("})";
  EXPECT_EQ(call("channel_action", args).text, p.want);
}

// "Archive" and "" are refused as the wrong action word, so only exact lower-case words count.
// "nope" shows the space is checked before the word. hide and read are local and answer null.
INSTANTIATE_TEST_SUITE_P(Table, ChannelActionWords, ::testing::Values(
    ActionCase{"s1", "Archive", "action"}, ActionCase{"s1", "unhide", "action"}, ActionCase{"s1", "", "action"},
    ActionCase{"nope", "x", "no_space"}, ActionCase{"s1", "hide", "null"}, ActionCase{"s1", "read", "null"},
    // Without a session: an anchor that never announced channel operations is old first.
    ActionCase{"s1", "archive", "anchor_old"}, ActionCase{"s1", "leave", "offline"}));

TEST_F(PeopleRowsTest, OfflineChannelChangesAndTheLocalOnes) {
  // Capabilities without a session: each anchor-bound change answers offline.
  c().caps.exchange({"channel_ops"});
  EXPECT_EQ(call("channel_action", R"({"space":"s1","channel":"c-general","action":"delete"})").text, "offline");
  // Offline is told before the name is looked at.
  EXPECT_EQ(call("update_channel", R"({"space":"s1","channel":"c-general","name":"#"})").text, "offline");
  EXPECT_EQ(call("add_members", R"({"space":"s1","channel":"c-general","persons":["nadie"]})").text, "offline");
  EXPECT_EQ(call("space_settings", R"({"space":"s1","settings":{"ai_default":"none","read_receipts":true}})").text,
            "offline");
  // Muting is local, so it succeeds offline. The channel summary shows the flag stored.
  EXPECT_EQ(call("set_muted", R"({"space":"s1","channel":"c-general","muted":true})").text, "null");
  auto channels = client::channel_summaries(c());
  ASSERT_TRUE(channels && channels->size() == 1);
  EXPECT_TRUE(channels->front().muted);
}

TEST_F(PeopleRowsTest, UpdateChannelOnlineSendsWhatWasGiven) {
  go_online({"channel_ops"});
  // Once online, the name "#" is refused by its own check. The earlier offline answer shows that
  // check comes after the session check.
  EXPECT_EQ(call("update_channel", R"({"space":"s1","channel":"c-general","name":"#"})").text, "channel_name_empty");
  EXPECT_EQ(call("update_channel", R"({"space":"s1","channel":"c-general","topic":"obra","aiMode":{"none":null}})")
                .text,
            "null");
  // A wrong JSON type for aiMode is answered with the argument parser's message text.
  EXPECT_EQ(call("update_channel", R"({"space":"s1","channel":"c-general","aiMode":3})").text,
            "argumento \"aiMode\" de update_channel: invalid type: integer `3`, expected string or map");
}

TEST_F(PeopleRowsTest, AvatarsBeforeAnySetAndPicturesRefusedFirst) {
  // Both a known space with no avatars and an unknown space answer an empty map with ok false.
  EXPECT_EQ(call("avatars", R"({"space":"s1"})").text, R"({"items":{},"ok":false})");
  EXPECT_EQ(call("avatars", R"({"space":"nope"})").text, R"({"items":{},"ok":false})");
  EXPECT_EQ(call("set_avatar", R"({"space":"s1","person":"p-ana","data":null})").text, "avatar_unsupported");
  // Bad text is the picture's fault before the space is looked up; not padded is bad text.
  EXPECT_EQ(call("set_avatar", R"({"space":"nope","person":"p-ana","data":"%%%"})").text, "avatar_bad_image");
  EXPECT_EQ(call("set_avatar", R"({"space":"s1","person":"p-ana","data":"iVBORw0KGgo"})").text, "avatar_bad_image");
  // Padded text with surrounding whitespace passes decoding, so the space lookup decides the
  // answer.
  EXPECT_EQ(call("set_avatar", R"({"space":"nope","person":"p-ana","data":" iVBORw0KGgo= \n"})").text, "no_space");
}

TEST_F(PeopleRowsTest, RenameAiChecksInOrderBeforeTheAnchor) {
  const auto rename = [&](const char* person, const std::string& name) {
    return call("rename_ai", std::string(R"({"space":"s1","person":")") + person + R"(","name":")" + name + R"("})")
        .text;
  };
  with_nova();
  EXPECT_EQ(call("rename_ai", R"({"space":"nope","person":"p-nova","name":""})").text, "no_space");
  EXPECT_EQ(rename("p-nova", "@@  "), "ai_name_empty");
  EXPECT_EQ(rename("p-nova", std::string(41, 'a')), "ai_name_long");
  EXPECT_EQ(rename("zzz", "Orion"), "unknown_person");
  EXPECT_EQ(rename("p-eva", "Orion"), "not_ai");
  // The current name byte for byte: done without a session.
  EXPECT_EQ(rename("p-nova", "  @@  Nova  "), R"("Nova")");
  EXPECT_EQ(rename("p-nova", "eva"), "ai_name_taken");
  // The name is valid and free, but no rename_ai capability has been announced.
  EXPECT_EQ(rename("p-nova", "Orion"), "anchor_old_rename");
  // An invalid name is still reported before the missing capability.
  EXPECT_EQ(rename("p-nova", std::string(41, 'a')), "ai_name_long");  // the name before the capability
  c().caps.exchange({"rename_ai"});
  // With the capability but no session the answer is offline.
  EXPECT_EQ(rename("p-nova", "Orion"), "offline");

  go_online({"rename_ai"});
  EXPECT_EQ(answered("rename_ai", R"({"space":"s1","person":"p-nova","name":"  @@  Orion  "})", c().rename_ai_reply,
                     std::string("null"))
                .text,
            R"("Orion")");
  // The trimmed name is what reaches the anchor: exactly one message, carrying "Orion".
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  auto* r = std::get_if<wire::ClientMsg::RenameAi>(&msgs[0].op);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, "Orion");
  // A failure from the anchor is mapped to an answer code by its text.
  EXPECT_EQ(answered("rename_ai", R"({"space":"s1","person":"p-nova","name":"Orion"})", c().rename_ai_reply,
                     base::fail(base::Error("solo un admin puede")))
                .text,
            "not_admin");
}

TEST_F(PeopleRowsTest, RemovePersonChecksInOrderBeforeTheAnchor) {
  const auto remove = [&](const char* space, const char* person) {
    return call("remove_person", std::string(R"({"space":")") + space + R"(","person":")" + person + R"("})").text;
  };
  EXPECT_EQ(remove("nope", "p-eva"), "no_space");
  with_nova();
  EXPECT_EQ(remove("s1", "zzz"), "unknown_person");
  EXPECT_EQ(remove("s1", "p-leo"), "already_removed");
  EXPECT_EQ(remove("s1", "p-nova"), "cannot_remove_ai");
  // Ana is the client's own person, so only the self check refuses her.
  EXPECT_EQ(remove("s1", "p-ana"), "cannot_remove_self");
  go_online({"avatars"});
  // The capability is checked before anything is queued, as the empty sent() below confirms.
  EXPECT_EQ(remove("s1", "p-eva"), "anchor_old_persons");
  EXPECT_TRUE(sent().empty());
  c().caps.exchange({"persons"});
  // The test expects the anchor's "last_admin: no" failure to answer last_admin.
  EXPECT_EQ(answered("remove_person", R"({"space":"s1","person":"p-eva"})", c().remove_person_reply,
                     base::fail(base::Error("last_admin: no")))
                .text,
            "last_admin");
  EXPECT_EQ(answered("remove_person", R"({"space":"s1","person":"p-eva"})", c().remove_person_reply,
                     std::string("null"))
                .text,
            "null");
  // One message for each of the two answered calls: the failed one and the successful one.
  EXPECT_EQ(sent().size(), 2u);
  // Without a directory (a space not synchronised yet) both read as offline.
  c().directory.exchange(nullptr);
  EXPECT_EQ(remove("s1", "p-eva"), "offline");
  EXPECT_EQ(call("rename_ai", R"({"space":"s1","person":"p-nova","name":"Orion"})").text, "offline");
}

TEST_F(PeopleRowsTest, InviteNamesTheKnownPersonOnly) {
  with_nova();
  // Invite needs no capability, only a session.
  EXPECT_EQ(call("invite", R"({"space":"s1","name":"Bea","role":"member","person":null})").text, "offline");
  go_online({});
  // Without a known address of the anchor the code comes alone.
  EXPECT_EQ(answered("invite", R"({"space":"s1","name":"Bea","role":"member","person":null})", c().invite_code_reply,
                     std::string(R"({"code":"12-345678","expires":99})"))
                .text,
            R"({"app_link":null,"code":"12-345678","expires":99,"link":null})");
  ASSERT_TRUE(client::set_anchor_hosts(c(), {"anchor.test:47810"}));
  // Parses an answer and checks that the web link was built from the same payload as the app link.
  // The payload is the app link without its prefix. Returns the invite decoded from the app link.
  const auto payload_of = [](const Answer& a) {
    auto v = json::Value::from_str(a.text);
    EXPECT_TRUE(v && v->is_object() && v->find("app_link")->is_string()) << a.text;
    if (!v || !v->is_object() || !v->find("app_link")->is_string()) return std::optional<invite_link::InviteLink>();
    const std::string app(v->find("app_link")->as_string());
    EXPECT_EQ(v->find("link")->as_string(), invite_link::web_link(app.substr(std::string("vokra://join#").size())));
    return invite_link::parse_invite(app);
  };
  const std::string code = R"({"code":"12-345678","expires":99})";
  auto plain = payload_of(answered("invite", R"({"space":"s1","name":"Bea","role":"member","person":null,"ttlMin":10})",
                                   c().invite_code_reply, code));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->c, "12-345678");
  EXPECT_EQ(plain->e, 99);
  // A null person leaves the link without a person entry.
  EXPECT_FALSE(plain->p);
  auto eva = payload_of(answered("invite", R"({"space":"s1","name":"","role":"member","person":"p-eva"})",
                                 c().invite_code_reply, code));
  ASSERT_TRUE(eva);
  EXPECT_EQ(eva->p, std::optional<std::string>("Eva"));
  auto unknown = payload_of(answered("invite", R"({"space":"s1","name":"","role":"member","person":"zzz"})",
                                     c().invite_code_reply, code));
  ASSERT_TRUE(unknown);
  // An id absent from the directory gives an empty name, not an absent one.
  EXPECT_EQ(unknown->p, std::optional<std::string>(""));
  auto msgs = sent();
  // Four invites reached the anchor: the host-less one first, so msgs[1] is the one sent with
  // ttlMin 10.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(std::get<wire::ClientMsg::Invite>(msgs[0].op).ttl_min, std::nullopt);
  EXPECT_EQ(std::get<wire::ClientMsg::Invite>(msgs[1].op).ttl_min, std::optional<std::uint32_t>(10));
  // The anchor's failure text is answered as the error code.
  EXPECT_EQ(answered("invite", R"({"space":"s1","name":"X","role":"member","person":null})", c().invite_code_reply,
                     base::fail(base::Error("no_permitido")))
                .text,
            "no_permitido");
}

TEST_F(PeopleRowsTest, OwnDeviceLinksLeaveOutSpacesNotOpen) {
  // Nine ids are cut to eight, so s1, the ninth, is dropped. The letters are not spaces and leave
  // no items, and expires stays 0.
  const std::string nine = R"({"spaces":["a","b","c","d","e","f","g","h","s1"]})";
  EXPECT_EQ(call("own_device_links", nine).text, R"({"app_link":null,"expires":0,"items":[],"link":null})");
  // s1 has no session, so it gets an error item that still carries its name. "nope" leaves no
  // item.
  EXPECT_EQ(call("own_device_links", R"({"spaces":["s1","nope"]})").text,
            R"({"app_link":null,"expires":0,"items":[{"error":"offline","name":"Acme","ok":false,"space":"s1"}],)"
            R"("link":null})");
}

}  // namespace
