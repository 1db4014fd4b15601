/*
 * Golden tests for the view writers. A table pairs each case's name with a lambda that writes one
 * record and the exact text it must produce, and one test compares them all. Shared helpers build
 * a full message, a membership and a channel summary, and kMembership is reused to form the join
 * result. A second test drives fill_self_tests through the process environment. It shows that no
 * self-test member is set without VOKRA_DATA, and that each call overwrites what the previous one
 * left.
 */
#include "app/views/views.h"

#include <functional>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "app/testing/scoped_env.h"

namespace views {
namespace {

using client::ConnectionState;

// Fills every member, the five optional ones included, so the golden shows where reply_to,
// imported, screen, call and snippet fall.
store::MessageView full_message() {
  store::MessageView m;
  m.id = "m1";
  m.channel = "c1";
  m.person = "p1";
  m.ts = 5;
  m.n = 7;
  m.thread = "root";
  // The quotes and the newline must come out escaped as \" and \n.
  m.text = "hi \"you\"\n";
  // The FileRef's last value is nullopt, and it is left out of the written file object.
  m.files = {model::FileRef{"b1", "a.png", 3, "image/png", "k", 2, 1, std::nullopt}};
  m.mentions = {"@channel"};
  m.edited = 9;
  // Although given in this order, the reactions come out with "+1" first, because map keys are
  // written in byte order.
  m.reactions = {{"\xF0\x9F\x91\x8D", {"p2"}}, {"+1", {"p1", "p3"}}};
  m.replies = 2;
  m.last_reply = 11;
  m.mine = true;
  m.status = "read";
  m.delivered_to = 1;
  m.read_by = 1;
  m.recipients = 1;
  m.reply_to = "m0";
  m.imported = "slack";
  m.ord = 70;
  model::Call call;
  call.id = "k";
  call.state = "live";
  call.media = "audio";
  call.device = "d";
  call.started = 1;
  m.call = call;
  model::ScreenShare screen;
  screen.id = "s";
  screen.state = "live";
  screen.device = "d";
  screen.source = "monitor";
  screen.started = 2;
  m.screen = screen;
  m.snippet = "<mark>hi</mark>";
  return m;
}

client::Membership membership() {
  client::Membership m;
  // Positional: id, name, space_key, anchor_key, created, as kMembership shows.
  m.space = model::SpaceInfo{"s1", "Acme", "sk", "ak", 4};
  // Positional: id, name, role, color, active, created.
  m.person = model::Person{"p1", "Ana", model::Role::admin, 3, true, 8};
  m.device = "dd";
  m.device_id = "ABCD-EFGH";
  return m;
}

client::ChannelSummary channel() {
  client::ChannelSummary c;
  c.id = "c1";
  c.kind = model::ChannelType::dm;
  c.name = "ana";
  c.members = {"p1", "p2"};
  c.ai_mode = model::AiMode::mentions;
  c.unread = 3;
  c.mentions = 1;
  c.last_ts = 10;
  c.last_read = 4;
  c.dm_with = "p2";
  c.muted = true;
  c.created = 2;
  c.created_by = "p1";
  return c;
}

constexpr const char* kMembership =
    R"({"space":{"id":"s1","name":"Acme","space_key":"sk","anchor_key":"ak","created":4},)"
    R"("person":{"id":"p1","name":"Ana","role":"admin","color":3,"active":true,"created":8},)"
    R"("device":"dd","device_id":"ABCD-EFGH"})";

// One case: name labels a failure, write builds the text only when run, and want is the exact
// expected text.
struct Golden {
  const char* name;
  std::function<std::string()> write;
  std::string want;
};

// Runs a writer on a fresh string and returns what it appended; the auto parameter makes this a
// function template.
std::string written(auto fn) {
  std::string out;
  fn(out);
  return out;
}

std::vector<Golden> golden_table() {
  return {
      {"message without optional members",
       [] {
         // Only the ids and status are set. The other members come out as 0, "", [], {}, false or
         // null, and the optional members are missing rather than null.
         store::MessageView m;
         m.id = "m";
         m.channel = "c";
         m.person = "p";
         m.status = "pending";
         return written([&](std::string& o) { write_message(o, m); });
       },
       R"({"id":"m","channel":"c","person":"p","ts":0,"n":null,"thread":null,"text":"",)"
       R"("files":[],"mentions":[],"edited":null,"deleted":false,"reactions":{},"replies":0,)"
       R"("last_reply":null,"mine":false,"status":"pending","delivered_to":0,"read_by":0,)"
       R"("recipients":0,"ord":null})"},
      {"message with every member",
       [] { return written([](std::string& o) { write_messages(o, {full_message()}); }); },
       R"([{"id":"m1","channel":"c1","person":"p1","ts":5,"n":7,"thread":"root",)"
       R"("text":"hi \"you\"\n","files":[{"blob":"b1","name":"a.png","size":3,)"
       R"("mime":"image/png","key":"k","w":2,"h":1}],"mentions":["@channel"],)"
       R"("edited":9,"deleted":false,"reactions":{"+1":["p1","p3"],")" "\xF0\x9F\x91\x8D"
       R"(":["p2"]},)"
       R"("replies":2,"last_reply":11,"mine":true,"status":"read","delivered_to":1,)"
       R"("read_by":1,"recipients":1,"reply_to":"m0","imported":"slack","ord":70,)"
       R"("screen":{"id":"s","state":"live","device":"d","source":"monitor","started":2,)"
       R"("ai":false,"control":false},"call":{"id":"k","state":"live","media":"audio",)"
       R"("device":"d","started":1,"ai":false},"snippet":"<mark>hi</mark>"}])"},
      {"channel summary",
       [] { return written([](std::string& o) { write_channel_summary(o, channel()); }); },
       R"({"id":"c1","kind":"dm","name":"ana","topic":"","members":["p1","p2"],)"
       R"("ai_mode":"mentions","unread":3,"mentions":1,"last_ts":10,"last_read":4,)"
       R"("dm_with":"p2","locked":false,"muted":true,"created":2,"created_by":"p1",)"
       R"("archived":false})"},
      {"membership", [] { return written([](std::string& o) { write_membership(o, membership()); }); },
       kMembership},
      {"membership value", [] { return membership_value(membership()).to_string(); },
       R"({"device":"dd","device_id":"ABCD-EFGH","person":{"active":true,"color":3,)"
       R"("created":8,"id":"p1","name":"Ana","role":"admin"},"space":{"anchor_key":"ak",)"
       R"("created":4,"id":"s1","name":"Acme","space_key":"sk"}})"},
      {"join result",
       [] { return written([](std::string& o) { write_join_result(o, "s1", membership()); }); },
       std::string(R"({"space":"s1","me":)") + kMembership + "}"},
      {"snapshot of a space without directory, not online",
       [] {
         SnapshotView s;
         s.state = ConnectionState::offline;
         // The snapshot is offline, so this stored route must still come out as "route":null.
         s.route = client::AnchorRoute::lan;  // no route unless online
         return written([&](std::string& o) { write_snapshot(o, s); });
       },
       R"({"me":null,"persons":[],"devices":[],"channels":[],"online":[],"state":"offline",)"
       R"("anchor":null,"route":null,"settings":{"ai_default":"all","read_receipts":false,)"
       R"("ai_engine":""},"ai_member":false,"rename_ai":false,"former":{},)"
       R"("persons_cap":false,"own_device":false})"},
      {"snapshot online",
       [] {
         SnapshotView s;
         s.me = membership();
         s.persons = {membership().person};
         // Written in key order, not field order: added 6 comes first, and the second value "bk"
         // does not appear in the record.
         s.devices = {model::Device{"dk", "bk", "p1", "laptop", "linux", 6, false}};
         s.channels = {channel()};
         s.online = {"p1"};
         s.state = ConnectionState::online;
         s.anchor = "anchor.lan";
         s.route = client::AnchorRoute::tailscale;
         // Given with p2 first, but written as {"p1":...,"p2":...} in byte order.
         s.former = {{"p2", {"Bo", "Bob"}}, {"p1", {"A"}}};
         s.own_device = true;
         std::string out;
         write_snapshot(out, s);
         // Compares from devices onward; me and persons reuse the membership form already checked
         // above.
         return out.substr(out.find(",\"devices\""));
       },
       R"(,"devices":[{"added":6,"key":"dk","name":"laptop","os":"linux","person":"p1",)"
       R"("revoked":false}],"channels":[{"id":"c1","kind":"dm","name":"ana","topic":"",)"
       R"("members":["p1","p2"],"ai_mode":"mentions","unread":3,"mentions":1,"last_ts":10,)"
       R"("last_read":4,"dm_with":"p2","locked":false,"muted":true,"created":2,)"
       R"("created_by":"p1","archived":false}],"online":["p1"],"state":"online",)"
       R"("anchor":"anchor.lan","route":"tailscale","settings":{"ai_default":"all",)"
       R"("read_receipts":false,"ai_engine":""},"ai_member":false,"rename_ai":false,)"
       R"("former":{"p1":["A"],"p2":["Bo","Bob"]},"persons_cap":false,"own_device":true})"},
      {"boot",
       [] {
         BootView b;
         b.version = "0.5.3";
         b.os = "linux";
         b.space = "s1";
         b.lang = "es-ES";
         b.data_dir = "/d";
         b.e2e_call = "x";
         return written([&](std::string& o) { write_boot(o, b); });
       },
       std::string(R"({"version":"0.5.3","os":"linux","custom_titlebar":true,"joined":false,)"
                   R"("space":"s1","settings":)") +
           commands::AppSettings{}.serialize() +
           R"(,"lang":"es-ES","data_dir":"/d","probe":false,"e2e":false,"e2e_spaces":null,)"
           R"("e2e_v038":null,"e2e_screen":null,"e2e_call":"x","e2e_invite":null,"e2e_qr":null,)"
           R"("tray_hint":null,"auto_update":false})"},
      {"space list entries",
       [] {
         // The second entry has no me, which is written as null; the unread of 2 counts channels.
         std::vector<SpaceListEntry> list = {{"s1", "Acme", 2, 5, ConnectionState::online, "Ana"},
                                             {"s2", "B", 0, 0, ConnectionState::not_joined, {}}};
         return written([&](std::string& o) { write_list(o, list, write_space_list_entry); });
       },
       R"([{"id":"s1","name":"Acme","unread":2,"mentions":5,"state":"online","me":"Ana"},)"
       R"({"id":"s2","name":"B","unread":0,"mentions":0,"state":"not_joined","me":null}])"},
      {"company summary with an AI person without avatar",
       [] {
         CompanySummary c;
         c.id = "s1";
         c.name = "Acme";
         c.current = true;
         c.state = ConnectionState::connecting;
         c.people = 3;
         // The AI person is written as a whole nested object, and ai_avatar stays null.
         c.ai = model::Person{"p9", "Bot", model::Role::ia, 0, true, 1};
         return written([&](std::string& o) { write_company_summary(o, c); });
       },
       R"({"id":"s1","name":"Acme","current":true,"state":"connecting","route":null,)"
       R"("anchor":null,"me":null,"admin":false,"people":3,"ai":{"id":"p9","name":"Bot",)"
       R"("role":"ia","color":0,"active":true,"created":1},"ai_avatar":null,)"
       R"("avatars_ok":false,"rename_ai":false})"},
      {"nearby space",
       [] {
         // The IPv4 address is written as address:port and the IPv6 one in brackets, as
         // [fe80::1]:47810.
         model::NearbySpace n{"svc", "Acme", "h.local", "s1",
                              {{boost::asio::ip::make_address("192.168.1.2"), 47810},
                               {boost::asio::ip::make_address("fe80::1"), 47810}},
                              "nh", true};
         return written([&](std::string& o) { write_nearby_space(o, n); });
       },
       R"({"id":"svc","name":"Acme","host":"h.local","space":"s1",)"
       R"("addrs":["192.168.1.2:47810","[fe80::1]:47810"],"name_hash":"nh","private":true})"},
      {"path entry",
       [] {
         return written([](std::string& o) { write_path_entry(o, {"/x/y", "y", false, 0}); });
       },
       R"({"path":"/x/y","name":"y","is_dir":false,"size":0})"},
      {"gallery file",
       [] {
         return written([](std::string& o) {
           // The signed mtime -1 is kept as -1.
           write_gallery_file(o, {"/p/a.jpg", "a.jpg", -1, 10, "/p"});
         });
       },
       R"({"path":"/p/a.jpg","name":"a.jpg","mtime":-1,"size":10,"folder":"/p"})"},
      {"gallery root",
       [] {
         // The root folder itself has the empty rel "".
         GalleryRoot g{"/p", "Pictures", true, 4, {{"", "Pictures", 3, 9}, {"a", "a", 1, 2}}, false, 12};
         return written([&](std::string& o) { write_gallery_root(o, g); });
       },
       R"({"root":"/p","root_name":"Pictures","exists":true,"total":4,"folders":[{"rel":"",)"
       R"("name":"Pictures","count":3,"latest":9},{"rel":"a","name":"a","count":1,"latest":2}],)"
       R"("truncated":false,"ms":12})"},
      {"anchor probe",
       [] {
         // Positional: addr, ip, route, handshake_ms, anchor_id, answer; the tree is written with
         // its keys sorted.
         reach::AnchorProbe p{"h:1", "10.0.0.1", client::AnchorRoute::public_, 42, "AAAA-BBBB",
                              "need_pair"};
         return anchor_probe_value(p).to_string();
       },
       R"({"addr":"h:1","anchor_id":"AAAA-BBBB","answer":"need_pair","handshake_ms":42,)"
       R"("ip":"10.0.0.1","route":"public"})"},
  };
}

TEST(ViewRecords, WriteTheGoldenForms) {
  // Streaming g.name labels which case failed, and EXPECT_EQ lets the loop go on checking the
  // rest.
  for (const auto& g : golden_table()) EXPECT_EQ(g.write(), g.want) << g.name;
}

TEST(ViewRecords, SelfTestMembersNeedTheirOwnDataFolder) {
  apptest::ScopedEnv env;
  env.set("VOKRA_E2E", "espacios");
  // A null value unsets the variable, so VOKRA_E2E_ARGS is absent.
  env.set("VOKRA_E2E_ARGS", nullptr);
  env.set("VOKRA_LAYOUT_PROBE", "1");
  env.set("VOKRA_DATA", nullptr);
  BootView b;
  // Without VOKRA_DATA, the probe and the espacios test stay off even though both variables
  // request them.
  fill_self_tests(b);
  EXPECT_FALSE(b.probe);
  EXPECT_FALSE(b.e2e_spaces);
  env.set("VOKRA_DATA", "/d");
  fill_self_tests(b);
  EXPECT_TRUE(b.probe);
  // With a data folder the probe is on, and espacios is requested with "" because VOKRA_E2E_ARGS
  // is absent.
  EXPECT_EQ(b.e2e_spaces, "");
  EXPECT_FALSE(b.e2e || b.e2e_v038 || b.e2e_screen || b.e2e_call || b.e2e_invite || b.e2e_qr);
  env.set("VOKRA_E2E", "adjuntos");
  env.set("VOKRA_E2E_ARGS", "a b");
  // "adjuntos" raises only e2e; e2e_spaces, which the previous call set, is reset to nullopt.
  fill_self_tests(b);
  EXPECT_TRUE(b.e2e);
  EXPECT_FALSE(b.e2e_spaces);
}

}  // namespace
}  // namespace views
