// The node's events against a real space store, with every helper record caught by the helper
// slot's sink.
#include "app/call/node_events.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/call/control.h"
#include "app/call/helper.h"
#include "app/call/state.h"
#include "app/call/testing/timings.h"
#include "app/lib/runtime.h"
#include "app/lib/app_state.h"
#include "app/lib/testing_app.h"
#include "base/clock.h"
#include "base/crypto/key_file.h"
#include "base/crypto/signing_key.h"
#include "base/crypto/sodium.h"
#include "base/media_header.h"
#include "call/node/node.h"
#include "core/client/events/ingest.h"
#include "core/keys/device_keys.h"
#include "core/store/migrate.h"
#include "net/identity/identity.h"
#include "core/client/publications/calls.h"
#include "core/client/testing/fixtures.h"

namespace call {
namespace {

// Runs one coroutine to completion on a private io_context. With use_future, done.get() rethrows
// any exception the task threw, so a failing handler fails the test rather than vanishing.
void drive(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  done.get();
}

// Builds a helper record the way the tests expect it: one kind byte, the payload length as four
// big-endian bytes (shifts 24, 16, 8, 0), then the payload. For example, kind 2 with a 10-byte
// payload gives 02 00 00 00 0A followed by the ten bytes.
std::string peer_record(std::uint8_t kind, std::string_view payload) {
  std::string r(1, static_cast<char>(kind));
  for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((payload.size() >> shift) & 0xFF);
  return r + std::string(payload);
}
// Kind 2 carries a JSON command.
std::string cmd_record(std::string_view json) { return peer_record(2, json); }

// These are the two video commands expected after a peer change. In the tests below, kBig follows
// when at most one peer remains and kSmall when two are listed.
const std::string kBig = cmd_record(R"({"cmd":"video","fps":30,"h":720,"kbps":1200,"w":1280})");
const std::string kSmall = cmd_record(R"({"cmd":"video","fps":30,"h":360,"kbps":600,"w":640})");

class NodeEventsTest : public ::testing::Test {
 protected:
  // dir_ is declared before state_, so its path exists when new_state uses it. Every helper record
  // lands in sent_, and the call starts as a group call.
  NodeEventsTest()
      : state_(apptest::new_state(dir_.path())),
        host_(std::make_shared<apptest::RecordingHost>(state_)),
        app_(host_) {
    space_ = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}, {"c-dm", "dm"}});
    client_ = space_.client;
    // Writes to sent_ take mu_, the same lock take() uses.
    set_helper([this](std::string r) {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(r));
    });
    in_call(false);
  }
  // globals() is process-wide, so the helper sink, the call state and the timings are reset here
  // or they would leak into the next test.
  ~NodeEventsTest() override {
    clear_helper();
    reset_idle("");
    testing::set_timings(Timings{});
  }

  // Writes an in-call state straight into the globals: space s1, on c-dm for a direct call or
  // c-general for a group call, with a fixed call id and video media.
  void in_call(bool dm) {
    reset_idle("");
    std::lock_guard lock(globals().state_mu);
    globals().state.phase = std::string(kPhaseInCall);
    globals().state.space = "s1";
    globals().state.channel = dm ? "c-dm" : "c-general";
    globals().state.dm = dm;
    globals().state.call_id = "0011223344556677";
    globals().state.media = "video";
  }
  // Handles one node event against the fixture's own client and waits until the handler has
  // finished.
  void event(node::NodeEvent ev) { drive(on_node_event(app_, client_, std::move(ev))); }
  // Swaps sent_ for an empty vector, so each expectation sees only the records since the previous
  // take.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  // Peer ids in the order the snapshot lists them.
  std::vector<std::uint16_t> peer_ids() {
    std::vector<std::uint16_t> out;
    for (const auto& p : snapshot().peers) out.push_back(p.peer);
    return out;
  }
  // Counts the emits the recording host has seen.
  std::size_t emits() { return host_->emitted().size(); }
  // query_rows answers text, so the count is compared as a string before and after.
  std::string count_messages() {
    return client::testing::query_rows(*client_, "SELECT count(*) FROM messages");
  }

  apptest::TempDir dir_;
  std::shared_ptr<lib::AppState> state_;
  std::shared_ptr<apptest::RecordingHost> host_;
  shell::AppHandle app_;
  apptest::Space space_;
  std::shared_ptr<client::Client> client_;
  // Guards sent_ against the helper sink and take().
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST_F(NodeEventsTest, JoinsAndLeavesKeepTheListAndTheProfile) {
  // Eva's fixture device is known to the space, so her join resolves to a person.
  const std::string eva = space_.eva->device_key();
  event(node::Joined{3, eva, "Eva", "direct"});
  // A join sends peer_add and then, with one peer in the list, kBig.
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"peer_add","peer":3})"), kBig}));
  const auto first = snapshot().peers;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].person, "p-eva");
  EXPECT_EQ(first[0].route, "direct");
  EXPECT_FALSE(first[0].state.mic || first[0].state.cam || first[0].state.screen || first[0].state.hand);
  // The key "ab" belongs to no known device, so the peer's person stays empty.
  event(node::Joined{4, "ab", "Otro", "relay"});
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"peer_add","peer":4})"), kSmall}));
  EXPECT_EQ(snapshot().peers[1].person, "");
  // The same participant again: replaced and put last.
  event(node::Joined{3, eva, "Eva", "relay"});
  // The re-join of peer 3 drops the old entry and appends the new one, so the order becomes 4, 3
  // and the new route wins.
  EXPECT_EQ(peer_ids(), (std::vector<std::uint16_t>{4, 3}));
  EXPECT_EQ(snapshot().peers[1].route, "relay");
  // Discards the re-join's records, which this test does not check.
  take();
  event(node::Left{4, "ab", "Otro", "left"});
  // Leaving sends peer_remove; one peer remains, so kBig follows.
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"peer_remove","peer":4})"), kBig}));
  event(node::Left{3, eva, "Eva", "timeout"});
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"peer_remove","peer":3})"), kBig}));
  // Nobody left of a group call: it goes on, and the own message is untouched.
  EXPECT_EQ(snapshot().phase, kPhaseInCall);
  // Unknown participant: still removed from the helper.
  event(node::Left{9, "cd", "x", "left"});
  // Peer 9 was never in the list, yet peer_remove and the video command still go out.
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"peer_remove","peer":9})"), kBig}));
}

TEST_F(NodeEventsTest, TheFirstAnswerMovesTheCallOnAndMarksTheDoorsMessageLive) {
  model::Call c;
  c.id = "0011223344556677";
  c.state = "ringing";
  c.media = "video";
  // Posts a ringing call message in the direct channel; msg holds its id.
  auto msg = client::post_call_message(*client_, "c-dm", "Llamada", c);
  ASSERT_TRUE(msg) << msg.error().display();
  // in_call(true) sets a direct call, which the block then turns into an outgoing ring with this
  // device as door and the posted message as the call's own.
  in_call(true);
  {
    std::lock_guard lock(globals().state_mu);
    globals().state.phase = std::string(kPhaseRingingOut);
    globals().state.door = true;
    globals().state.msg = *msg;
  }
  // Taken before the event, so started >= before shows the start time was stamped by the join.
  const std::int64_t before = base::now_ms();
  event(node::Joined{3, space_.eva->device_key(), "Eva", "direct"});
  const CallView v = snapshot();
  EXPECT_EQ(v.phase, kPhaseInCall);
  EXPECT_GE(v.started, before);
  // query_rows ends each row with a newline, hence "live\n".
  EXPECT_EQ(client::testing::query_rows(*client_, "SELECT json_extract(call,'$.state') FROM messages WHERE id='" +
                                                      *msg + "'"),
            "live\n");
  // Exactly one emit for the answer.
  EXPECT_EQ(emits(), 1u);
  // The other side of a direct call leaves: the call ends with "left", the message "ended".
  drive(on_node_event(app_, client_, node::Left{3, "", "", "left"}));
  EXPECT_EQ(snapshot().phase, kPhaseIdle);
  EXPECT_EQ(snapshot().last_end, "left");
  EXPECT_EQ(client::testing::query_rows(*client_, "SELECT json_extract(call,'$.state') FROM messages WHERE id='" +
                                                      *msg + "'"),
            "ended\n");
}

TEST_F(NodeEventsTest, ADirectCallEndsOnlyWhenTheLastOneLeftOnPurpose) {
  in_call(true);
  // A timeout is not a deliberate leave, so the direct call stays in.
  event(node::Left{5, "", "", "timeout"});
  EXPECT_EQ(snapshot().phase, kPhaseInCall);
  // Read between the two leaves, so the check below shows that the deliberate leave alone bumps
  // the generation, by exactly one.
  const std::uint32_t before = globals().generation.load();
  event(node::Left{5, "", "", "left"});
  EXPECT_EQ(snapshot().phase, kPhaseIdle);
  EXPECT_EQ(snapshot().last_end, "left");
  EXPECT_EQ(globals().generation.load(), before + 1);
}

TEST_F(NodeEventsTest, MediaReachesTheHelperAsPeerRecords) {
  // Audio from peer 3 becomes a kind 5 record: the peer id as two big-endian bytes (00 03), then
  // the samples.
  event(node::Audio{3, {0xAA, 0xBB}});
  base::MediaHeader h{7, 123456, true, 1920, 1080};
  // Video becomes kind 4: the two-byte peer id, the serialized media header, then the frame bytes.
  event(node::Video{0, 3, h, {0x01}});
  event(node::Video{1, 3, h, {0x02, 0x03}});
  const auto sent = take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], peer_record(5, std::string("\x00\x03\xAA\xBB", 4)));
  const auto header = base::write_media_header(h);
  const std::string head(reinterpret_cast<const char*>(header.data()), header.size());
  EXPECT_EQ(sent[1], peer_record(4, std::string("\x00\x03", 2) + head + "\x01"));
  // On the second track the peer id carries the high bit: 0x8000 | 3 gives 80 03.
  EXPECT_EQ(sent[2], peer_record(4, std::string("\x80\x03", 2) + head + "\x02\x03"));
  EXPECT_EQ(head.substr(0, 8), std::string("\0\0\0\0\0\0\0\x07", 8));  // big-endian
  // Media traffic never emits.
  EXPECT_EQ(emits(), 0u);
}

TEST_F(NodeEventsTest, StateKeyBitrateAndRefusals) {
  event(node::Joined{3, "ab", "Otro", "direct"});
  take();
  // Per the check below, this state makes the screen flag of the snapshot's peer true.
  wire::PeerState sharing{true, false, std::nullopt, true};
  event(node::State{3, sharing});
  // The snapshot still records the new state even though no record is sent.
  EXPECT_TRUE(take().empty());  // starting to share sends nothing
  EXPECT_TRUE(snapshot().peers[0].state.screen);
  event(node::State{3, wire::PeerState{}});
  // Clearing the state removes the screen tile. Its id 32771 is 0x8003, peer 3 with the high bit
  // set, as on the second video track.
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"tile_remove","tile":32771})")}));
  event(node::State{8, sharing});  // unknown: nothing sent, still told
  EXPECT_TRUE(take().empty());
  // A key request on track 0, a bitrate and a refusal together give two records: key and bitrate.
  // The refusal sends nothing to the helper.
  event(node::KeyNeeded{0});
  event(node::Bitrate{1800});
  event(node::Rejected{"ab", "bad_token"});
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"key"})"), cmd_record(R"({"cmd":"bitrate","kbps":1800})")}));

  // A screen key request goes to the share helper as a line, and nowhere without one.
  event(node::KeyNeeded{1});
  // With no share helper, nothing goes to the media helper either.
  EXPECT_TRUE(take().empty());
  // The write end goes to the share helper's InputHolder; the test reads the other end.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto share = std::make_shared<ShareHelper>();
  share->input = std::make_shared<InputHolder>(fds[1]);
  {
    std::lock_guard lock(globals().share_helper_mu);
    globals().share_helper = share;
  }
  event(node::KeyNeeded{1});
  {
    std::lock_guard lock(globals().share_helper_mu);
    globals().share_helper = nullptr;
  }
  share.reset();  // closes the write end
  std::string line(64, '\0');
  // Reads up to 64 bytes. read can return -1, which is why n is clamped to 0 before substr.
  const auto n = ::read(fds[0], line.data(), line.size());
  ::close(fds[0]);
  EXPECT_EQ(line.substr(0, n > 0 ? n : 0), "{\"cmd\":\"key\"}\n");
  // The media helper gets nothing for a screen key request.
  EXPECT_TRUE(take().empty());
}

TEST_F(NodeEventsTest, TheLowestRemainingKeyTakesOverFromADoorThatLeft) {
  // The door's message names this very device, so that the remaining participant's key decides
  // on its own whether this device takes over.
  model::Call c;
  c.id = "0011223344556677";
  c.state = "live";
  c.media = "video";
  c.token = "dG9rZW4=";
  c.started = 1234;
  auto msg = client::post_call_message(*client_, "c-general", "Llamada", c);
  ASSERT_TRUE(msg);
  // The door's key is this client's own device key.
  const std::string door = client_->device_key();
  const std::string rows_before = count_messages();
  // Starts each round as a group call on the door's message, with the door as peer 1 and another
  // key as peer 2, then has the door leave for the given reason.
  const auto door_leaves = [&](std::string other, std::string reason) {
    in_call(false);
    {
      std::lock_guard lock(globals().state_mu);
      globals().state.msg = *msg;
    }
    event(node::Joined{1, door, "Puerta", "direct"});
    event(node::Joined{2, other, "Otro", "direct"});
    event(node::Left{1, door, "Puerta", reason});
  };
  // Without a node no replacement can name addresses: nothing is posted.
  door_leaves(std::string(64, 'f'), "left");
  // NodeEventsTest starts no node, so globals().node stays empty.
  EXPECT_EQ(count_messages(), rows_before);
  // A lower key among the rest stops the election; a lost door starts none.
  door_leaves(std::string(64, '0'), "left");
  EXPECT_EQ(snapshot().msg, *msg);
  door_leaves(std::string(64, 'f'), "timeout");
  EXPECT_EQ(snapshot().msg, *msg);
  // Nor does this device become the door.
  EXPECT_FALSE(snapshot().door);
  EXPECT_EQ(count_messages(), rows_before);
}

// A seed whose Ed25519 public key starts with `prefix` in hex.
client::testing::Key32 seed_starting(std::string_view prefix) {
  // Draws random seeds until the hex public key starts with prefix; a two-digit prefix matches on
  // average one seed in 256.
  crypto::ensure_sodium();
  for (;;) {
    const auto seed = client::testing::random_key();
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    // Only the public key is compared, so the secret half is wiped at once.
    sodium_memzero(sk.data(), sk.size());
    // The seed is returned, so callers can derive the same key again.
    if (base::hex_encode(pk).starts_with(prefix)) return seed;
  }
}

// Another participant's device with a space of its own, where the door's call message arrived.
struct Participant {
  apptest::TempDir dir;
  std::shared_ptr<client::Client> client;
  apptest::Space space;
  // Id of the door's call message in this participant's store, empty if none arrived.
  std::string msg;
};

// The door takes over after several participants; the door's own call message, posted by a
// device of Eva's whose key is chosen by the test, is in every participant's store.
class TakeoverTest : public NodeEventsTest {
 protected:
  TakeoverTest() {
    // The door's key starts with c3, so it sorts above the 1f and a0 participants.
    door_seed_ = seed_starting("c3");
    door_ = client::testing::DeviceFixture("p-eva", door_seed_, client::testing::random_key()).device_key();
    auto identity = ::identity::identity_from_pkcs8(crypto::pkcs8_v1_from_seed(seed_starting("5e")).span());
    node::NodeConfig cfg = node::default_config("0011223344556677", base::Bytes(32, 7));
    // Binds to port 0 on loopback, leaving the choice of port to the system.
    cfg.bind = node::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    cfg.announce = std::vector<std::string>{"127.0.0.1:0"};
    auto started = node::start(lib::runtime().get_executor(), *identity, std::move(cfg),
                               [](const std::string&) -> base::Result<std::string> { return std::string("x"); });
    EXPECT_TRUE(started) << started.error().display();
    std::lock_guard lock(globals().node_mu);
    // Stored under node_mu, the lock every reader of the node slot takes.
    globals().node = started->node;
  }
  // Clears the node slot so later tests run without a node.
  ~TakeoverTest() override {
    std::lock_guard lock(globals().node_mu);
    globals().node = nullptr;
  }

  // A participant whose own key starts with `prefix`; with none, one whose PKCS#8 document
  // reads as no key at all (its device key stays what the directory knows).
  std::unique_ptr<Participant> participant(std::string_view prefix) {
    auto p = std::make_unique<Participant>();
    const client::OpenParams params{p->dir.path() / "space", "host", "linux", "Vokra"};
    std::filesystem::create_directories(params.folder);
    // With a prefix, the participant's identity file is written from a chosen seed and the store
    // is opened normally.
    if (!prefix.empty()) {
      const auto pkcs8 = crypto::pkcs8_v1_from_seed(seed_starting(prefix));
      auto file = crypto::wrap_key_file(pkcs8.span(), nullptr);
      EXPECT_TRUE(file);
      std::ofstream(params.folder / "identity.key", std::ios::binary)
          .write(reinterpret_cast<const char*>(file->data()), static_cast<std::streamsize>(file->size()));
      auto opened = client::open(params);
      EXPECT_TRUE(opened) << opened.error().display();
      p->client = *opened;
    } else {
      // Without one, fresh device keys are made and their network PKCS#8 is replaced by three junk
      // bytes before the client is built by hand.
      auto keys = crypto::load_or_create_device_keys(params.folder);
      EXPECT_TRUE(keys) << keys.error().display();
      const std::array<std::uint8_t, 3> junk{1, 2, 3};
      keys->network.pkcs8 = std::make_shared<const crypto::Secret>(std::span<const std::uint8_t>(junk));
      auto db = store::migrate(params.folder / "vokra.db");
      EXPECT_TRUE(db) << db.error().display();
      p->client = std::make_shared<client::Client>(params, std::move(*keys), std::move(*db), std::nullopt,
                                                   std::nullopt, client::ConnectionState::not_joined);
    }
    // Eva's fixture uses the door's seed, so the message she posts is signed by the door's device.
    p->space.eva = std::make_shared<client::testing::DeviceFixture>("p-eva", door_seed_, client::testing::random_key());
    EXPECT_TRUE(apptest::join_client(*p->client, p->space, "s1", "Acme", {{"c-general", "public"}}));
    model::MsgContent m;
    m.text = "Llamada";
    model::Call c;
    c.id = "0011223344556677";
    c.state = "live";
    c.media = "video";
    c.device = door();
    c.addrs = {"127.0.0.1:9"};
    c.token = "dG9rZW4=";
    c.started = 1234;
    m.call = c;
    // Eva's message goes into c-general with that channel's key, numbered by the anchor and
    // ingested as one batch.
    auto ev = p->space.eva->msg("c-general", p->space.keys["c-general"], 0, m.serialize());
    EXPECT_TRUE(client::ingest_events(*p->client, p->space.anchor->number({ev}), true));
    p->msg = client::testing::query_rows(*p->client, "SELECT id FROM messages WHERE call IS NOT NULL");
    // query_rows ends the row with a newline; pop_back removes it and leaves a bare id.
    if (!p->msg.empty()) p->msg.pop_back();
    return p;
  }
  const std::string& door() const { return door_; }

  // The door leaves on purpose while `p` is in the call with it and the peers `others`.
  void door_leaves(Participant& p, const std::vector<std::string>& others) {
    in_call(false);
    {
      std::lock_guard lock(globals().state_mu);
      globals().state.msg = p.msg;
    }
    drive(on_node_event(app_, p.client, node::Joined{1, door(), "Eva", "direct"}));
    // Other peers get ids 2, 3 and so on after the door's 1.
    std::uint16_t id = 2;
    for (const auto& o : others) drive(on_node_event(app_, p.client, node::Joined{id++, o, "Otro", "direct"}));
    drive(on_node_event(app_, p.client, node::Left{1, door(), "Eva", "left"}));
  }
  // One line per call message in insertion order, fields id|state|token|started|takeover|device; a
  // NULL takeover reads as empty.
  static std::string calls(Participant& p) {
    return client::testing::query_rows(
        *p.client,
        "SELECT json_extract(call,'$.id'), json_extract(call,'$.state'), json_extract(call,'$.token'), "
        "json_extract(call,'$.started'), json_extract(call,'$.takeover'), json_extract(call,'$.device') "
        "FROM messages WHERE call IS NOT NULL ORDER BY rowid");
  }

  client::testing::Key32 door_seed_{};
  std::string door_;
};

TEST_F(TakeoverTest, OnlyTheLowestOfTheRemainingKeysPostsTheNewDoor) {
  auto low = participant("1f");
  auto high = participant("a0");
  ASSERT_TRUE(low->client && high->client);
  const std::string before_low = calls(*low), before_high = calls(*high);
  // Before the takeover there is a single row: no takeover flag and the door as device.
  ASSERT_EQ(before_low, "0011223344556677|live|dG9rZW4=|1234||" + door() + "\n");

  door_leaves(*high, {low->client->device_key()});
  // high sees the lower key of low among the rest, so it posts nothing and does not become the
  // door.
  EXPECT_EQ(calls(*high), before_high);
  EXPECT_FALSE(snapshot().door);
  EXPECT_EQ(snapshot().msg, high->msg);

  door_leaves(*low, {high->client->device_key()});
  // low holds the lowest key, so it appends a copy of the call with takeover 1 and its own device
  // key.
  EXPECT_EQ(calls(*low), before_low + "0011223344556677|live|dG9rZW4=|1234|1|" + low->client->device_key() + "\n");
  EXPECT_TRUE(snapshot().door);
  // The call now follows the new message, whose text is the English live text.
  EXPECT_NE(snapshot().msg, low->msg);
  EXPECT_EQ(client::testing::query_rows(*low->client, "SELECT text FROM messages WHERE id='" + snapshot().msg + "'"),
            "Call in progress\n");
}

TEST_F(TakeoverTest, AnOwnKeyThatCannotBeDerivedCountsAsTheLowest) {
  auto odd = participant("");
  ASSERT_TRUE(odd->client);
  const std::string before = calls(*odd);
  // The own key cannot be derived here, yet this device still takes over.
  door_leaves(*odd, {std::string(64, '0')});
  EXPECT_TRUE(snapshot().door);
  EXPECT_EQ(calls(*odd), before + "0011223344556677|live|dG9rZW4=|1234|1|" + odd->client->device_key() + "\n");
}

TEST_F(NodeEventsTest, TheRingTimeoutOnlyEndsTheCallItWasStartedFor) {
  Timings t;
  // A 10 ms ring keeps each timeout short.
  t.ring_out = std::chrono::milliseconds(10);
  testing::set_timings(t);
  const auto ringing = [&](std::string msg) {
    in_call(true);
    std::lock_guard lock(globals().state_mu);
    globals().state.phase = std::string(kPhaseRingingOut);
    globals().state.msg = std::move(msg);
  };
  // Read once and passed to every timeout, so each call below differs from the matching case in
  // one field only.
  const std::uint32_t gen = globals().generation.load();
  ringing("m1");
  // Stale message id: the ring continues.
  drive(ring_timeout(app_, client_, "m2", gen));
  EXPECT_EQ(snapshot().phase, kPhaseRingingOut);
  // Stale generation: the ring continues.
  drive(ring_timeout(app_, client_, "m1", gen + 1));
  EXPECT_EQ(snapshot().phase, kPhaseRingingOut);
  {
    std::lock_guard lock(globals().state_mu);
    globals().state.phase = std::string(kPhaseInCall);
  }
  // Matching message and generation, but the phase is no longer ringing: the live call is left
  // alone.
  drive(ring_timeout(app_, client_, "m1", gen));
  EXPECT_EQ(snapshot().phase, kPhaseInCall);
  ringing("m1");
  drive(ring_timeout(app_, client_, "m1", gen));
  EXPECT_EQ(snapshot().phase, kPhaseIdle);
  // All three match: the call ends as missed.
  EXPECT_EQ(snapshot().last_end, "missed");
}

}  // namespace
}  // namespace call
