// The anchor's signed publications, call and share messages, peer checks, requests to the
// anchor and invite links, on a real store: a fake anchor signing with the space key, this
// device `a` ("p-ana", admin), a second device of Ana and a device of Eva.
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/crypto/signing_key.h"
#include "core/client/events/append.h"
#include "core/client/events/ingest.h"
#include "core/client/meta.h"
#include "core/client/publications/calls.h"
#include "core/client/publications/directory.h"
#include "core/client/publications/invite.h"
#include "core/client/publications/publications.h"
#include "core/client/testing/fixtures.h"
#include "core/invite_link/build.h"
#include "core/model/content.h"
#include "core/store/rows.h"
#include "core/wire/client_msg.h"

namespace {

namespace fs = std::filesystem;
using namespace client::testing;

// The full displayed text, wrapper prefixes included, is what the expectations compare.
std::string display(const base::Error& e) { return e.display(); }

class OpsTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory; two devices of p-ana and a fixture device of p-eva
  // share one signed directory.
  void SetUp() override {
    char tmpl[] = "/tmp/vokra-ops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    a_ = open_client("a");
    a2_ = open_client("a2");
    rx_.emplace(client::subscribe(*a_));
    dir_.space = "s1";
    dir_.version = 1;
    dir_.persons = {person("p-ana", "Ana", model::Role::admin),
                    person("p-eva", "Eva", model::Role::member)};
    dir_.devices = {device(a_->device_key(), base::hex_encode(a_->keys().box_public), "p-ana"),
                    device(a2_->device_key(), base::hex_encode(a2_->keys().box_public), "p-ana"),
                    device(eva_.device_key(), eva_.box_public_hex(), "p-eva")};
    // Both devices join with the same space info and receive the key of c-general, so either can
    // read the channel's messages.
    for (auto* c : {&a_, &a2_}) {
      ASSERT_TRUE(join(**c, anchor_.space_info("s1", "Acme"), "p-ana", anchor_.sign(dir_)));
      ASSERT_TRUE(put_key(**c, "c-general", 0, general_));
    }
    auto body = json::Value::from_str(
        R"({"ai_mode":"all","kind":"public","members":[],"name":"general","topic":""})");
    // The channel is created by p-eva's fixture and delivered to both devices; drain discards the
    // UI events this causes, so each test starts with an empty queue.
    auto create = eva_.sign("c-general", model::EventKind::channel_create, *body);
    deliver({create});
    drain();
  }
  void TearDown() override {
    // The receiver goes before the clients, and the directory is removed last.
    rx_.reset();
    a_.reset();
    a2_.reset();
    fs::remove_all(root_);
  }

  std::shared_ptr<client::Client> open_client(const std::string& name) {
    // Each client's store lives under its own name, so reopening "a" finds the same data.
    auto c = client::open({root_ / name, "host", "linux", "Vokra test"});
    EXPECT_TRUE(c) << c.error().display();
    return *c;
  }

  // Numbers the events and ingests them on both of Ana's devices.
  void deliver(const std::vector<model::Event>& events) {
    // One numbered batch feeds both devices, so their stored rows carry the same numbers.
    auto batch = anchor_.number(events);
    ASSERT_TRUE(client::ingest_events(*a_, batch, true));
    ASSERT_TRUE(client::ingest_events(*a2_, batch, true));
  }
  // Pushes a device's own pending events through the anchor to both devices.
  void push(client::Client& c) {
    auto pending = client::pending_own_events(c, 100);
    ASSERT_TRUE(pending);
    deliver(*pending);
  }

  std::vector<std::string> drain() {
    std::vector<std::string> out;
    // Only the first alternative carries UI events; anything else is read and dropped.
    while (auto r = rx_->try_receive()) {
      if (r->index() == 0) out.push_back(client::ui_event_json(std::get<0>(*r)));
    }
    return out;
  }

  std::string sign_hex(std::string_view bytes) {
    return base::hex_encode(signer_.sign(base::as_bytes(bytes)));
  }
  // Signed with the space key over signed_bytes, which for avatars include their prefix.
  model::SignedAvatars signed_avatars(model::AvatarSet set) {
    model::SignedAvatars s{std::move(set), ""};
    s.sig = sign_hex(s.signed_bytes());
    return s;
  }
  model::SignedEndpoints signed_endpoints(std::string space, std::int64_t version,
                                          std::vector<std::string> addrs) {
    model::SignedEndpoints s{{std::move(space), version, std::move(addrs)}, ""};
    s.sig = sign_hex(s.signed_bytes());
    return s;
  }

  std::string meta(client::Client& c, std::string_view key) {
    std::lock_guard lock(c.store_mutex());
    auto v = store::meta_get(c.db(), key);
    return v && *v ? **v : "<none>";
  }
  void put_meta(client::Client& c, std::string_view key, std::string_view value) {
    std::lock_guard lock(c.store_mutex());
    ASSERT_TRUE(store::meta_put(c.db(), key, value));
  }
  // Also used for UPDATE statements, which step through no rows; columns join with '|', rows end
  // with '\n', and NULL reads as empty.
  std::string query(client::Client& c, const std::string& sql) {
    std::lock_guard lock(c.store_mutex());
    auto st = c.db().prepare(sql);
    EXPECT_TRUE(st) << st.error().display();
    std::string out;
    while (*st->step()) {
      for (int i = 0; i < st->column_count(); ++i) {
        if (i) out += '|';
        auto v = st->opt_text(i);
        out += v && *v ? **v : "";
      }
      out += '\n';
    }
    return out;
  }

  // A live session whose messages the test reads.
  client::SessionSender capture() {
    // Installs a live session whose queue the test reads; closing that queue later makes requests
    // fail as "offline".
    auto q = std::make_shared<client::SessionQueue>();
    a_->session.exchange(client::LiveSession{nullptr, q});
    return q;
  }

  fs::path root_;
  // seed_ is declared before anchor_ and signer_, so both are built from it and sign_hex
  // signatures verify under the fake anchor's space key.
  Key32 seed_ = random_key();
  FakeAnchor anchor_{seed_};
  crypto::SigningKey signer_ = crypto::SigningKey::from_seed(seed_);
  DeviceFixture eva_{"p-eva"};
  model::Directory dir_;
  Key32 general_ = random_key();
  std::shared_ptr<client::Client> a_, a2_;
  std::optional<base::sync::Receiver<client::UiEvent>> rx_;
};

// ---- directory

TEST_F(OpsTest, DirectoryVersionsSignatureAndNotes) {
  // Members out of order: the signature covers the body as received.
  const std::string body =
      R"({"version":2,"space":"s1","devices":[],"persons":[{"name":"Ana","id":"p-ana",)"
      R"("role":"admin","color":0,"active":true,"created":0}]})";
  // The body's members are not in serialization order; the signature covers them as written.
  auto sd = model::SignedDirectory::from_str(R"({"body":)" + body + R"(,"sig":")" +
                                             sign_hex(body) + R"("})");
  ASSERT_TRUE(sd) << sd.error().display();
  ASSERT_TRUE(client::apply_directory(*a_, *sd));
  // A successful apply emits the directory event and then the channels event.
  EXPECT_EQ(drain(), (std::vector<std::string>{R"({"type":"directory"})", R"({"type":"channels"})"}));
  const std::string stored = meta(*a_, client::kMetaDirectory);
  EXPECT_NE(stored.find(R"("version":2,"space":"s1")"), std::string::npos) << stored;
  EXPECT_EQ(client::directory(*a_)->version, 2u);

  // Older: ignored without a note; equal: applied again.
  ASSERT_TRUE(client::apply_directory(*a_, anchor_.sign(dir_)));
  // dir_ is version 1, older than the cached 2: success, yet no event and an unchanged store.
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(meta(*a_, client::kMetaDirectory), stored);
  ASSERT_TRUE(client::apply_directory(*a_, *sd));
  EXPECT_EQ(drain().size(), 2u);

  // Signed by another key.
  auto forged = *sd;
  // Signed by a fresh FakeAnchor's key with the kept bytes dropped, so verification reserializes
  // and fails as a mismatch.
  forged.body.version = 3;
  forged.sig = FakeAnchor().sign(forged.body).sig;
  forged.raw.reset();
  auto r = client::apply_directory(*a_, forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "directorio con firma no válida: firma no válida");
  // The failed apply left the stored directory as it was.
  EXPECT_EQ(meta(*a_, client::kMetaDirectory), stored);

  // A cached copy survives reopening.
  a_.reset();
  rx_.reset();
  // The reopened client reads its cached directory back from the store.
  a_ = open_client("a");
  EXPECT_EQ(client::directory(*a_)->version, 2u);
}

TEST_F(OpsTest, DirectoryErrorsBeforeJoiningAndOnBadKeys) {
  auto fresh = open_client("fresh");
  // A client with no space record fails before any signature check.
  auto r = client::apply_directory(*fresh, anchor_.sign(dir_));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "falta space");

  // A space key of the wrong form fails with the key parser's bare message: "zz" is not hex,
  // "abcd" has the wrong length.
  for (auto [key, want] : {std::pair{"zz", "hex"}, {"abcd", "llave de 32 bytes"}}) {
    auto info = anchor_.space_info("s1", "Acme");
    info.space_key = key;
    put_meta(*fresh, client::kMetaSpace, info.serialize());
    auto e = client::apply_directory(*fresh, anchor_.sign(dir_));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), want);
  }
}

TEST_F(OpsTest, FormerNamesOfRenames) {
  auto rename = [&](std::vector<std::string> names) {
    for (const auto& n : names) {
      // Each name gets a new version, so every rename is applied rather than ignored.
      dir_.version++;
      dir_.persons[1].name = n;
      ASSERT_TRUE(client::apply_directory(*a_, anchor_.sign(dir_)));
    }
  };
  EXPECT_TRUE(client::former_names(*a_).empty());
  rename({"EVA", "Eve"});  // Eva -> EVA -> Eve: Eva and EVA are one name
  EXPECT_EQ(client::former_names(*a_), (client::FormerNames{{"p-eva", {"EVA"}}}));
  rename({"B", "Eve"});  // back to a former name: it leaves the list
  // EVA, Eve then B records "Eve"; going back from B to Eve removes "Eve" and records "B", leaving
  // ["EVA", "B"].
  EXPECT_EQ(client::former_names(*a_)["p-eva"], (std::vector<std::string>{"EVA", "B"}));
  // Each rename records the previous name: Eve and n1 through n11 follow EVA and B, and the cap of
  // ten keeps n2 through n11.
  rename({"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11", "n12"});
  EXPECT_EQ(client::former_names(*a_)["p-eva"],
            (std::vector<std::string>{"n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10",
                                      "n11"}));
  // Both persons change in one version; the stored JSON begins with p-ana's list because keys are
  // in ascending byte order.
  dir_.persons[0].name = "Zoe";
  dir_.persons[1].name = "Eva";
  rename({"Eva"});
  EXPECT_EQ(meta(*a_, client::kMetaFormerNames).substr(0, 17), R"({"p-ana":["Ana"],)");

  // A first directory has nothing to compare with; an unreadable value counts as empty.
  auto fresh = open_client("fresh");
  ASSERT_TRUE(join(*fresh, anchor_.space_info("s1", "Acme"), "p-ana", anchor_.sign(dir_)));
  // An unreadable stored value reads as an empty map.
  put_meta(*fresh, client::kMetaFormerNames, "{broken");
  EXPECT_TRUE(client::former_names(*fresh).empty());
}

// ---- avatars

TEST_F(OpsTest, AvatarSetsAreVerifiedVersionedAndFilteredForShowing) {
  // No avatar set exists before one is applied.
  ASSERT_FALSE(client::avatars(*a_));
  // The second item's mime type carries extra attribute text; it is stored as received but left
  // out of what avatars() returns.
  model::AvatarSet set{"s1", 5, {{"p-ana", "image/png", "iVBORw0KGgo", 1},
                                 {"p-eva", "image/png\" onerror=\"x", "AAAA", 2}}};
  ASSERT_TRUE(client::apply_avatars(*a_, signed_avatars(set)));
  EXPECT_EQ(drain(), (std::vector<std::string>{R"({"type":"avatars"})"}));
  auto shown = client::avatars(*a_);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->items.size(), 1u);
  EXPECT_EQ(shown->items[0].person, "p-ana");
  // Only the view drops the item; the stored value still holds it.
  EXPECT_NE(meta(*a_, client::kMetaAvatars).find("onerror"), std::string::npos);

  auto older = set;
  older.version = 4;
  older.items.clear();
  // Version 4 is older than 5, so it succeeds without an event; reapplying 5 emits again.
  ASSERT_TRUE(client::apply_avatars(*a_, signed_avatars(older)));
  EXPECT_TRUE(drain().empty());
  ASSERT_TRUE(client::apply_avatars(*a_, signed_avatars(set)));
  EXPECT_EQ(drain().size(), 1u);

  auto other = set;
  other.space = "s2";
  auto r = client::apply_avatars(*a_, signed_avatars(other));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "avatares de otro espacio");
  auto forged = signed_avatars(set);
  // The version is changed after signing, so the signature no longer matches.
  forged.body.version = 9;
  r = client::apply_avatars(*a_, forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "avatares con firma no válida: firma no válida");
  // None of the rejected sets replaced version 5.
  EXPECT_EQ(client::avatars(*a_)->version, 5u);
  EXPECT_TRUE(drain().empty());
}

TEST_F(OpsTest, SetAvatarChecksInOrderAndQueues) {
  // 16384 bytes beginning with the bytes of `sig`; one more byte makes `big`, which fails as too
  // big while this size passes.
  std::vector<std::uint8_t> png(16384, 0);
  const std::uint8_t sig[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(std::begin(sig), std::end(sig), png.begin());
  auto err = [&](std::optional<std::span<const std::uint8_t>> pic) {
    auto r = client::set_avatar(*a_, "p-ana", pic);
    return r ? std::string("ok") : display(r.error());
  };
  // Before any avatar set has been applied, both setting and clearing fail with
  // avatar_unsupported.
  EXPECT_EQ(err(png), "avatar_unsupported");
  EXPECT_EQ(err(std::nullopt), "avatar_unsupported");
  ASSERT_TRUE(client::apply_avatars(*a_, signed_avatars({"s1", 1, {}})));

  std::vector<std::uint8_t> big = png;
  big.push_back(0);
  std::vector<std::uint8_t> webp12{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  std::vector<std::uint8_t> webp13 = webp12;
  webp13.push_back(0);
  std::vector<std::uint8_t> two{0xFF, 0xD8}, gif{'G', 'I', 'F', '8', '9', 'a', 0, 0};
  // Without a live session an acceptable image reaches the offline check, while size and content
  // checks come earlier and fail even offline.
  EXPECT_EQ(err(png), "offline");
  EXPECT_EQ(err(big), "avatar_too_big");
  EXPECT_EQ(err(webp12), "avatar_bad_image");
  // webp12 fails the image check while webp13, one byte longer, passes it and reaches the offline
  // step.
  EXPECT_EQ(err(webp13), "offline");
  EXPECT_EQ(err(two), "avatar_bad_image");
  EXPECT_EQ(err(gif), "avatar_bad_image");
  // Clearing skips the image checks and reaches the offline step.
  EXPECT_EQ(err(std::nullopt), "offline");

  auto q = capture();
  std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  // With a session both requests are queued, in call order.
  EXPECT_EQ(err(jpeg), "ok");
  EXPECT_EQ(err(std::nullopt), "ok");
  auto first = q->try_receive();
  auto second = q->try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<wire::ClientMsg::SetAvatar>(first->op),
            (wire::ClientMsg::SetAvatar{"p-ana", "/9j/4A"}));
  EXPECT_EQ(std::get<wire::ClientMsg::SetAvatar>(second->op),
            (wire::ClientMsg::SetAvatar{"p-ana", std::nullopt}));
  // A closed queue makes requests fail as offline again.
  q->close();
  EXPECT_EQ(err(jpeg), "offline");
}

// ---- endpoints

TEST_F(OpsTest, EndpointSetsAreVerifiedAndReplacedByVersion) {
  auto apply = [&](const model::SignedEndpoints& s) {
    auto r = client::apply_endpoints(*a_, s);
    return r ? std::string("ok") : display(r.error());
  };
  // An unreadable stored value does not stop a valid set from being applied.
  put_meta(*a_, client::kMetaAnchorPublic, "not json");
  auto v5 = signed_endpoints("s1", 5, {"203.0.113.7:47810"});
  EXPECT_EQ(apply(v5), "ok");
  // The stored form is the compact body followed by its hex signature.
  EXPECT_EQ(meta(*a_, client::kMetaAnchorPublic),
            R"({"body":{"space":"s1","version":5,"public":["203.0.113.7:47810"]},"sig":")" +
                v5.sig + R"("})");
  // Version 2 is older than 5 and succeeds without replacing anything; an equal version 5 does
  // replace.
  EXPECT_EQ(apply(signed_endpoints("s1", 2, {"a.example:1"})), "ok");
  EXPECT_EQ(client::anchor_public(*a_), (std::vector<std::string>{"203.0.113.7:47810"}));
  EXPECT_EQ(apply(signed_endpoints("s1", 5, {"b.example:2"})), "ok");
  EXPECT_EQ(client::anchor_public(*a_), (std::vector<std::string>{"b.example:2"}));

  const std::vector<std::string> five{"a:1", "b:2", "c:3", "d:4", "e:5"};
  auto forged = signed_endpoints("s1", 6, {"a:1"});
  forged.body.public_ = {"b:1"};
  auto spaced = signed_endpoints("s1", 6, {"a:1"});
  // The same content with different spacing fails, so the signature covers the exact serialized
  // bytes.
  spaced.sig = sign_hex(R"(vokra endpoints|{"space":"s1", "version":6,"public":["a:1"]})");
  auto other_key = signed_endpoints("s1", 6, {"a:1"});
  const auto other = crypto::SigningKey::from_seed(random_key());
  other_key.sig = base::hex_encode(other.sign(base::as_bytes(other_key.signed_bytes())));
  EXPECT_EQ(apply(forged), "direcciones con firma no válida: firma no válida");
  EXPECT_EQ(apply(spaced), "direcciones con firma no válida: firma no válida");
  EXPECT_EQ(apply(other_key), "direcciones con firma no válida: firma no válida");
  // Wrong space, five addresses and a port of 0 each fail with their own error; four addresses are
  // accepted below.
  EXPECT_EQ(apply(signed_endpoints("s2", 6, five)), "direcciones de otro espacio");
  EXPECT_EQ(apply(signed_endpoints("s1", 6, five)), "demasiadas direcciones");
  EXPECT_EQ(apply(signed_endpoints("s1", 6, {"a:1", "b:0"})), "dirección no válida");
  auto odd = v5;
  // A malformed signature fails and leaves the stored set in place.
  odd.sig = "abc";
  EXPECT_FALSE(client::apply_endpoints(*a_, odd));
  EXPECT_EQ(client::anchor_public(*a_), (std::vector<std::string>{"b.example:2"}));
  EXPECT_EQ(apply(signed_endpoints("s1", 7, {"a:1", "b:2", "c:3", "d:4"})), "ok");
}

TEST(EndpointAddr, AcceptedAndRefusedTexts) {
  const std::string label64(64, 'a');
  std::string host254;
  while (host254.size() < 254) host254 += "abc.";
  // host254 is exactly 254 bytes of repeated labels.
  host254.resize(254);
  // Accepted forms include bracketed IPv6, a port with one leading '+', and an all-numeric dotted
  // name of five labels.
  for (std::string ok : {"203.0.113.7:47810", "[2001:db8::1]:443", "anchor.example:47810",
                         "localhost:1", "host:+80", "1.2.3.4.5:9", "a-b.c:65535"}) {
    EXPECT_TRUE(client::valid_endpoint_addr(ok)) << ok;
  }
  // Refused: port 0, a missing or empty port, a port above 65535, underscores, labels starting or
  // ending with '-', empty labels, a doubled or negative sign, non-ASCII letters and an empty
  // host.
  for (std::string no : {"203.0.113.7:0", "[2001:db8::1]:0", "anchor.example", "anchor.example:",
                         "anchor.example:65536", "anchor_1.example:80", "-a.example:80",
                         "a-.example:80", "a..example:80", ".example:80", "host:++80",
                         "host:-80", "añejo.example:80", ":80"}) {
    EXPECT_FALSE(client::valid_endpoint_addr(no)) << no;
  }
  // A label may hold at most 63 bytes.
  EXPECT_FALSE(client::valid_endpoint_addr(label64 + ".example:80"));
  EXPECT_TRUE(client::valid_endpoint_addr(std::string(63, 'a') + ".example:80"));
  EXPECT_FALSE(client::valid_endpoint_addr(host254 + ":80"));
  // The whole text is limited: a 253-byte host with ":1" makes 255 bytes and passes, with ":80" it
  // makes 256 and fails.
  EXPECT_TRUE(client::valid_endpoint_addr(host254.substr(0, 253) + ":1"));
  EXPECT_FALSE(client::valid_endpoint_addr(host254.substr(0, 253) + ":80"));  // 256 bytes
  // A port of 254 zeros is refused.
  EXPECT_FALSE(client::valid_endpoint_addr("h:" + std::string(254, '0')));
}

TEST(RouteClass, RangesInOrder) {
  using client::AnchorRoute;
  // Each range is tested at its edges, and IPv4-mapped IPv6 addresses are classed like their IPv4
  // address, while IPv6 loopback and the IPv4-compatible form count as public.
  const std::pair<const char*, AnchorRoute> cases[] = {
      {"100.64.0.1", AnchorRoute::tailscale},     {"100.127.255.255", AnchorRoute::tailscale},
      {"100.128.0.1", AnchorRoute::public_},      {"172.31.0.1", AnchorRoute::lan},
      {"172.32.0.1", AnchorRoute::public_},       {"169.254.1.1", AnchorRoute::lan},
      {"::ffff:192.168.1.2", AnchorRoute::lan},   {"::ffff:100.64.0.9", AnchorRoute::tailscale},
      {"fd7a:115c:a1e0::5", AnchorRoute::tailscale}, {"fd00::1", AnchorRoute::lan},
      {"fe80::1", AnchorRoute::lan},              {"fec0::1", AnchorRoute::public_},
      {"::1", AnchorRoute::public_},              {"::10.0.0.1", AnchorRoute::public_},
      {"127.0.0.1", AnchorRoute::lan},            {"0.0.0.0", AnchorRoute::public_},
  };
  for (auto [text, want] : cases) {
    EXPECT_EQ(client::route_class(boost::asio::ip::make_address(text)), want) << text;
  }
  // is_local_ip accepts the two local addresses checked and refuses IPv6 loopback and a public
  // address.
  EXPECT_TRUE(client::is_local_ip(boost::asio::ip::make_address("100.64.0.1")));
  EXPECT_TRUE(client::is_local_ip(boost::asio::ip::make_address("::ffff:10.1.2.3")));
  EXPECT_FALSE(client::is_local_ip(boost::asio::ip::make_address("::1")));
  EXPECT_FALSE(client::is_local_ip(boost::asio::ip::make_address("8.8.8.8")));
}


// ---- calls and shares

model::Call ringing_call(std::string id) {
  // The record is filled with values posting must replace (a foreign device, ai set) or keep
  // (state, started, addrs, relays, token).
  model::Call call;
  call.id = std::move(id);
  call.state = "ringing";
  call.media = "audio";
  call.device = "someone else";
  call.addrs = {"192.0.2.1:5000"};
  call.relays = {"relay:1"};
  call.token = "tok";
  call.started = 1000;
  call.ai = true;
  return call;
}

TEST_F(OpsTest, CallMessagesFollowTheirStatesOnBothDevices) {
  // Counts, since the previous call, the second device's UI events of variant index 4; the post
  // and each pushed edit yield exactly one.
  auto rx2 = client::subscribe(*a2_);
  auto calls2 = [&] {
    int n = 0;
    while (auto r = rx2.try_receive()) {
      if (r->index() == 0 && std::get<0>(*r).index() == 4) ++n;
    }
    return n;
  };
  auto pending = [&] { return client::pending_own_events(*a_, 100)->size(); };
  auto record = [&](client::Client& c, const std::string& id) {
    // Reads the stored call column directly and parses it, bypassing the listing functions.
    return *model::Call::from_str(query(c, "SELECT call FROM messages WHERE id='" + id + "'"));
  };

  auto id = client::post_call_message(*a_, "c-general", "Calling", ringing_call("k1"));
  ASSERT_TRUE(id) << id.error().display();
  auto posted = record(*a_, *id);
  // Device and ai were replaced, the state kept.
  EXPECT_EQ(posted.device, a_->device_key());
  EXPECT_FALSE(posted.ai);
  EXPECT_EQ(posted.state, "ringing");
  push(*a_);
  // After the push the second device stores an identical record.
  EXPECT_EQ(record(*a2_, *id), posted);
  EXPECT_EQ(calls2(), 1);

  ASSERT_TRUE(client::update_call_message(*a_, *id, "Live", "live"));
  EXPECT_EQ(pending(), 1u);
  push(*a_);
  auto live = record(*a_, *id);
  EXPECT_EQ(live.state, "live");
  // Going from ringing to live keeps addrs, relays and token.
  EXPECT_EQ(live.addrs, posted.addrs);
  EXPECT_EQ(live.relays, posted.relays);
  EXPECT_EQ(live.token, "tok");
  EXPECT_FALSE(live.ended);
  EXPECT_EQ(record(*a2_, *id), live);
  EXPECT_EQ(calls2(), 1);

  ASSERT_TRUE(client::update_call_message(*a_, *id, "Live", "live"));
  // Repeating the current state appended no event.
  EXPECT_EQ(pending(), 0u);
  ASSERT_TRUE(client::update_call_message(*a_, *id, "Call ended", "ended"));
  push(*a_);
  auto ended = record(*a_, *id);
  EXPECT_EQ(ended.state, "ended");
  EXPECT_TRUE(ended.ended);
  // Closing clears the transport details but keeps started.
  EXPECT_TRUE(ended.addrs.empty() && ended.relays.empty() && ended.token.empty());
  EXPECT_EQ(ended.started, 1000);
  // The stored JSON of the closed record omits the addrs key altogether.
  EXPECT_EQ(query(*a_, "SELECT call FROM messages WHERE id='" + *id + "'").find("addrs"),
            std::string::npos);
  EXPECT_EQ(record(*a2_, *id), ended);
  EXPECT_EQ(calls2(), 1);
  ASSERT_TRUE(client::update_call_message(*a_, *id, "Missed call", "missed"));
  // "missed" after "ended" appends nothing.
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(client::own_call_messages(*a_)->empty());

  // Another device of Ana, and Eva's call.
  auto other = client::post_call_message(*a2_, "c-general", "Calling", ringing_call("k2"));
  ASSERT_TRUE(other);
  push(*a2_);
  model::MsgContent m;
  m.text = "Eva calls";
  m.call = ringing_call("k3");
  // The record of p-eva's call names her device.
  m.call->device = eva_.device_key();
  auto eva_msg = eva_.msg("c-general", general_, 0, m.serialize());
  deliver({eva_msg});
  auto eva_id = query(*a_, "SELECT id FROM messages WHERE person='p-eva'");
  // Strips the newline that query appends to each row.
  eva_id.pop_back();
  auto err = [&](const std::string& msg) {
    auto r = client::update_call_message(*a_, msg, "x", "ended");
    return r ? std::string("ok") : display(r.error());
  };
  // A call hosted by the other device of p-ana fails on device; a foreign message and an unknown
  // id both fail as not mine.
  EXPECT_EQ(err(*other), "no es de este aparato");
  EXPECT_EQ(err(eva_id), "no es tuyo");
  EXPECT_EQ(err("missing"), "no es tuyo");
  // The second device lists only its own open call.
  auto own = client::own_call_messages(*a2_);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].first, *other);

  // Only the newest message of a call counts: k1 ended, k2 and k3 are open.
  auto recent = client::recent_calls(*a_, 1000 + 1);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].call.id, "k3");
  EXPECT_EQ((*recent)[0].person, "p-eva");
  EXPECT_EQ((*recent)[1].msg, *other);
}

TEST_F(OpsTest, RecentCallsWindowAndUnreadableRecords) {
  auto post = [&](std::string id, std::int64_t started) {
    auto call = ringing_call(std::move(id));
    call.state = "live";
    call.started = started;
    auto r = client::post_call_message(*a_, "c-general", "c", call);
    EXPECT_TRUE(r);
    return r ? *r : std::string();
  };
  const std::int64_t now = 50000000000;
  // "in" starts 1 ms inside the 43200000 ms window, "out" exactly at it, "future" 5 ms ahead.
  const auto inside = post("in", now - 43199999);
  post("out", now - 43200000);
  const auto future = post("future", now + 5);
  auto recent = client::recent_calls(*a_, now);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);  // not numbered yet: all sort as the newest
  std::set<std::string> got{(*recent)[0].msg, (*recent)[1].msg};
  EXPECT_EQ(got, (std::set<std::string>{inside, future}));

  // A damaged record is skipped by the lists and fails the update; a deleted message stays
  // among the own open calls only.
  query(*a_, "UPDATE messages SET call='{broken' WHERE id='" + future + "'");
  query(*a_, "UPDATE messages SET deleted=1 WHERE id='" + inside + "'");
  // The damaged "future" record is skipped and the deleted "in" message is excluded, leaving
  // nothing.
  EXPECT_TRUE(client::recent_calls(*a_, now)->empty());
  // "in" and "out" remain, since own_call_messages looks at neither deleted nor started, only at
  // the state.
  EXPECT_EQ(client::own_call_messages(*a_)->size(), 2u);
  // An update of an unreadable record fails instead of being skipped.
  EXPECT_FALSE(client::update_call_message(*a_, future, "x", "ended"));

  // A text of only whitespace, ideographic space included, is refused.
  auto bad = client::post_call_message(*a_, "c-general", " \t\u3000", ringing_call("k"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(display(bad.error()), "mensaje vacío");
  bad = client::post_call_message(*a_, "c-general", "x", ringing_call(""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(display(bad.error()), "sin id");
  auto empty_state = ringing_call("k4");
  empty_state.state = "";
  // An empty state is stored as live.
  auto id = client::post_call_message(*a_, "c-general", "x", empty_state);
  EXPECT_EQ(model::Call::from_str(query(*a_, "SELECT call FROM messages WHERE id='" + *id + "'"))
                ->state,
            "live");
}

TEST_F(OpsTest, ScreenSharesArePostedLiveAndEndOnce) {
  model::ScreenShare share;
  // Passed in as ended, yet posted live.
  share.state = "ended";
  share.source = "screen:0";
  share.addrs = {"192.0.2.1:1"};
  share.started = 7;
  auto id = client::post_screen_message(*a_, "c-general", "Sharing", share);
  ASSERT_TRUE(id) << id.error().display();
  auto shares = client::own_screen_messages(*a_);
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ((*shares)[0].second.state, "live");
  EXPECT_EQ((*shares)[0].second.device, a_->device_key());
  push(*a_);
  ASSERT_TRUE(client::update_screen_message(*a_, *id, "Screen sharing ended"));
  // The second end appends nothing, so exactly one edit is pending.
  ASSERT_TRUE(client::update_screen_message(*a_, *id, "Screen sharing ended"));
  EXPECT_EQ(client::pending_own_events(*a_, 100)->size(), 1u);
  push(*a_);
  auto rec = model::ScreenShare::from_str(
      query(*a2_, "SELECT screen FROM messages WHERE id='" + *id + "'"));
  EXPECT_EQ(rec->state, "ended");
  // The ended record on the other device carries no addresses.
  EXPECT_TRUE(rec->addrs.empty());
  EXPECT_TRUE(client::own_screen_messages(*a_)->empty());
  auto call = client::post_call_message(*a_, "c-general", "c", ringing_call("k"));
  // A call message is not a screen share, and a share message is not a call.
  auto r = client::update_screen_message(*a_, *call, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "no es una pantalla");
  r = client::update_call_message(*a_, *id, "x", "ended");
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "no es una llamada");
}

// ---- peer checks

TEST_F(OpsTest, PeerChecksInOrder) {
  auto call_id = *client::post_call_message(*a_, "c-general", "c", ringing_call("k"));
  model::ScreenShare share;
  auto screen_id = *client::post_screen_message(*a_, "c-general", "s", share);
  model::MsgContent m;
  m.text = "plain";
  deliver({eva_.msg("c-general", general_, 0, m.serialize())});
  auto plain = query(*a_, "SELECT id FROM messages WHERE person='p-eva'");
  plain.pop_back();
  // Ana's record naming Eva's device as its host.
  auto eva_host = *client::post_call_message(*a_, "c-general", "c", ringing_call("e"));
  auto named = model::Call::from_str(
      query(*a_, "SELECT call FROM messages WHERE id='" + eva_host + "'"));
  named->device = eva_.device_key();
  // p-ana's own message now names p-eva's device as its host, so the host check compares persons
  // and fails.
  query(*a_, "UPDATE messages SET call='" + named->serialize() + "' WHERE id='" + eva_host + "'");

  const std::string me = a_->device_key();
  std::string upper = me;
  // The same key with upper-case hex digits.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto call_err = [&](const std::string& msg, const std::string& dev) {
    auto r = client::check_call_peer(*a_, msg, dev);
    return r ? "ok:" + r->id : display(r.error());
  };
  auto screen_err = [&](const std::string& msg, const std::string& dev) {
    auto r = client::check_screen_peer(*a_, msg, dev);
    return r ? std::string("ok") : display(r.error());
  };
  // The expectations follow the check order: message, kind, host, directory.
  EXPECT_EQ(call_err("nope", "unknown"), "no hay mensaje");
  EXPECT_EQ(call_err(plain, me), "no es una llamada");
  EXPECT_EQ(screen_err(call_id, me), "no es una pantalla");
  // A device other than the record's host fails before the directory is consulted.
  EXPECT_EQ(call_err(call_id, a2_->device_key()), "wrong_device");
  EXPECT_EQ(call_err(call_id, me), "ok:k");
  EXPECT_EQ(screen_err(screen_id, me), "ok");
  // p-eva's device is current but belongs to another person than the poster, which also reports
  // "revoked".
  EXPECT_EQ(call_err(eva_host, eva_.device_key()), "revoked");
  // The stored record now names the upper-case spelling; the host comparison passes with that
  // spelling, and the directory lookup does not find it.
  query(*a_, "UPDATE messages SET call=replace(call,'" + me + "','" + upper + "') WHERE id='" +
                 call_id + "'");
  EXPECT_EQ(call_err(call_id, upper), "not_in_space");

  dir_.version = 2;
  // Revoking this device in version 2 makes the share check fail, while person_of_device still
  // finds the owner.
  dir_.devices[0].revoked = true;
  ASSERT_TRUE(client::apply_directory(*a_, anchor_.sign(dir_)));
  EXPECT_EQ(screen_err(screen_id, me), "revoked");
  EXPECT_EQ(client::person_of_device(*a_, me)->name, "Ana");
  EXPECT_FALSE(client::person_of_device(*a_, "unknown"));
  dir_.version = 3;
  // With p-ana gone from the persons, her device resolves to nothing while p-eva's still resolves.
  dir_.persons.erase(dir_.persons.begin());
  ASSERT_TRUE(client::apply_directory(*a_, anchor_.sign(dir_)));
  EXPECT_FALSE(client::person_of_device(*a_, me));
  EXPECT_EQ(client::person_of_device(*a_, eva_.device_key())->id, "p-eva");

  // Without a cached directory the checks fail and person_of_device finds nothing.
  a_->directory.exchange(nullptr);
  EXPECT_EQ(screen_err(screen_id, me), "sin directorio");
  EXPECT_FALSE(client::person_of_device(*a_, me));
}

// ---- requests to the anchor

TEST_F(OpsTest, RevocationAndSettings) {
  const std::string me = a_->device_key();
  std::string upper = me;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto revoke = [&](const std::string& key) {
    auto r = client::revoke_device(*a_, key);
    return r ? std::string("ok") : display(r.error());
  };
  // Revoking this device is refused before the session is looked at; the upper-case spelling is
  // not recognized as this device and reaches the offline check.
  EXPECT_EQ(revoke(me), "no puedes quitar este aparato desde sí mismo");
  EXPECT_EQ(revoke(upper), "offline");
  EXPECT_EQ(revoke(eva_.device_key()), "offline");
  EXPECT_EQ(display(client::set_space_settings(*a_, {}).error()), "offline");

  auto q = capture();
  // With a session, this device is still refused, and the upper-case key is queued as given.
  EXPECT_EQ(revoke(me), "no puedes quitar este aparato desde sí mismo");
  EXPECT_EQ(revoke(upper), "ok");
  model::SpaceSettings settings;
  settings.read_receipts = true;
  ASSERT_TRUE(client::set_space_settings(*a_, settings));
  // Requests are queued in call order, and nothing else is queued.
  EXPECT_EQ(std::get<wire::ClientMsg::RevokeDevice>(q->try_receive()->op).key, upper);
  EXPECT_EQ(std::get<wire::ClientMsg::Settings>(q->try_receive()->op).settings, settings);
  EXPECT_FALSE(q->try_receive());
  // Sending settings to the anchor leaves the cached directory's settings unchanged.
  EXPECT_EQ(client::directory(*a_)->settings, dir_.settings);
}

// ---- invite links

TEST_F(OpsTest, OwnInviteLinkCollectsTheAnchorsAddresses) {
  const auto key = anchor_.space_info("s1", "Acme").anchor_key;
  auto link = [&] {
    auto r = client::own_invite_link(*a_, "12345678", 1700000000000);
    return r ? invite_link::encode_payload(*r) : display(r.error());
  };
  // With no addresses at all, build refuses the link.
  EXPECT_EQ(link(), "enlace: direcciones");
  // Only hosts are stored, so no stored address gives a port and the bare host gets
  // kDefaultInvitePort.
  put_meta(*a_, client::kMetaAnchorHosts, R"(["h1","h2:9"])");
  EXPECT_EQ(client::own_invite_link(*a_, "12345678", 1)->a,
            (std::vector<std::string>{"h1:47810", "h2:9"}));

  // Now the first stored address sets port 50000; the public set repeats that address, and the
  // repeat is dropped.
  put_meta(*a_, client::kMetaAnchorAddrs, R"(["192.0.2.10:50000","[2001:db8::1]:7"])");
  put_meta(*a_, client::kMetaAnchorHost, "anchor-pc");
  ASSERT_TRUE(client::apply_endpoints(
      *a_, signed_endpoints("s1", 1, {"pub.example:1", "192.0.2.10:50000"})));
  auto r = client::own_invite_link(*a_, "12345678", 1700000000000);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->serialize(),
            R"({"v":1,"n":"Acme","k":")" + key +
                R"(","a":["192.0.2.10:50000","[2001:db8::1]:7","anchor-pc:50000",)"
                R"("anchor-pc.local:50000","h1:50000","h2:9","pub.example:1"],)"
                R"("c":"12345678","e":1700000000000})");
  const auto payload = link();
  // The encoded payload contains neither '.' nor '=', and parsing it gives back the same link.
  EXPECT_EQ(payload.find_first_of(".="), std::string::npos);
  EXPECT_EQ(invite_link::parse_invite(payload), *r);

  auto fresh = open_client("fresh");
  // A client that never joined has no space record.
  EXPECT_EQ(display(client::own_invite_link(*fresh, "12345678", 1).error()), "no unido");
}

TEST(InviteBuild, KeepsTwelveAndBundlesChecked) {
  const std::string key(64, 'a');
  // Sixteen inputs give twelve entries with index 2 still "a:1", so build does not drop every
  // repeat.
  std::vector<std::string> addrs{"a:1", "a:1", "b:1", "a:1"};
  for (int i = 0; i < 12; ++i) addrs.push_back("h" + std::to_string(i) + ":1");
  auto link = invite_link::build("Acme", key, addrs, "12345678", 5);
  ASSERT_TRUE(link) << link.error().display();
  ASSERT_EQ(link->a.size(), 12u);
  EXPECT_EQ(link->a[0], "a:1");
  EXPECT_EQ(link->a[2], "a:1");
  EXPECT_EQ(link->a[11], "h8:1");
  // A key text that is not valid hex fails the link.
  EXPECT_EQ(display(invite_link::build("Acme", "zz", {"a:1"}, "12345678", 5).error()),
            "enlace: llave");

  auto with = [&](std::string k) {
    auto l = *link;
    l.k = std::move(k);
    l.p = "p-ana";
    return l;
  };
  auto bundle = [&](std::vector<invite_link::InviteLink> links) {
    auto r = invite_link::multi_link(std::move(links));
    return r ? std::string("ok") : display(r.error());
  };
  std::vector<invite_link::InviteLink> eight;
  // Eight links, each with a key of one repeated digit and a person set.
  for (char ch : std::string("abcdef01")) eight.push_back(with(std::string(64, ch)));
  // An empty bundle and one of nine links both fail, while eight pass.
  EXPECT_EQ(bundle({}), "empresas");
  EXPECT_EQ(bundle(eight), "ok");
  auto nine = eight;
  nine.push_back(with(std::string(64, '2')));
  EXPECT_EQ(bundle(nine), "empresas");
  // A link without a person cannot be bundled.
  EXPECT_EQ(bundle({*link}), "solo enlaces de otro equipo mío");
  // Keys differing only in case count as the same anchor.
  EXPECT_EQ(bundle({with(key), with(std::string(64, 'A'))}), "ancla repetida");
  auto invalid = with(key);
  // One link with a bad code fails the whole bundle.
  invalid.c = "1";
  EXPECT_EQ(bundle({with(std::string(64, 'b')), invalid}), "código");

  auto multi = invite_link::multi_link({with(std::string(64, 'b')), with(std::string(64, 'c'))});
  auto payload = invite_link::encode_multi_payload(*multi);
  ASSERT_TRUE(payload);
  // The bundle payload begins with "v2." and parses back to the same list of links.
  EXPECT_EQ(payload->substr(0, 3), "v2.");
  auto back = invite_link::parse_link(*payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, multi->m);
}

}  // namespace
