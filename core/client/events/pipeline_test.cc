// The event pipeline against a real store: a fake anchor, this device `a` ("p-ana", admin)
// and a second device `b` ("p-eva").
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto/blake3.h"
#include "base/crypto/sealed_box.h"
#include "core/client/codec.h"
#include "core/client/events/append.h"
#include "core/client/events/body_crypto.h"
#include "core/client/events/ingest.h"
#include "core/client/meta.h"
#include "core/client/testing/fixtures.h"
#include "core/model/content.h"
#include "core/model/event_sign.h"
#include "core/store/rows.h"

namespace {

namespace fs = std::filesystem;
using namespace client::testing;
using model::EventKind;

// Fixture with one joined store for device a under a fresh temporary folder. Device b exists only
// as signing keys in DeviceFixture; its events reach a through the fake anchor's numbering and
// ingest_events. Every test begins with channel c-general created, its epoch-0 key held and the
// setup notes drained.
class PipelineTest : public ::testing::Test {
 protected:
  // Steps run in dependency order: folder, client, subscription, directory, join, key, channel.
  // The subscription is taken before the join so that drain() can clear the notes the setup itself
  // causes.
  void SetUp() override {
    char tmpl[] = "/tmp/vokra-pipeline-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VOKRA_DATA", (root_ / "data").c_str(), 1);
    auto c = client::open({root_ / "a", "host", "linux", "Vokra test"});
    ASSERT_TRUE(c) << c.error().display();
    a_ = *c;
    rx_.emplace(client::subscribe(*a_));
    dir_.space = "s1";
    dir_.version = 1;
    // p-ana is admin and owns device a. p-eva is a member and owns device b. The tests lean on the
    // two roles: an import keeps its marker's time only when the admin appends it.
    dir_.persons = {person("p-ana", "Ana", model::Role::admin),
                    person("p-eva", "Eva", model::Role::member)};
    dir_.devices = {device(a_->device_key(), base::hex_encode(a_->keys().box_public), "p-ana"),
                    device(b_.device_key(), b_.box_public_hex(), "p-eva")};
    // The directory is signed by the fake anchor, so a starts out knowing both devices. Events
    // that b signs therefore pass the author checks.
    ASSERT_TRUE(join(*a_, anchor_.space_info("s1", "Acme"), "p-ana", anchor_.sign(dir_)));
    general_ = random_key();
    // The c-general key is stored before the channel exists. Every later text_msg seals under
    // general_ at epoch 0, so it opens at once.
    ASSERT_TRUE(put_key(*a_, "c-general", 0, general_));
    create("c-general", "public");
    // Clears the notes caused by joining and by creating c-general, so each test counts only its
    // own.
    drain();
  }
  void TearDown() override {
    // Order matters here. The receiver goes first, then the client, and only then is the folder
    // removed.
    rx_.reset();
    a_.reset();
    fs::remove_all(root_);
  }

  void create(const std::string& id, const char* kind) {
    // Builds the channel_create body from its JSON text. The kind is spliced in as "public" or
    // "private", and the id is used as the name.
    auto body = json::Value::from_str(std::string(R"({"ai_mode":"all","kind":")") + kind +
                                      R"(","members":[],"name":")" + id + R"(","topic":""})");
    auto ev = b_.sign(id, EventKind::channel_create, *body);
    // Each created channel takes the anchor's next number in a live batch, so the cursor moves
    // with it.
    ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({ev}), true));
  }

  // Defaults to c-general and seals the serialized content with general_ at epoch 0, so the
  // message opens without waiting.
  model::Event text_msg(const std::string& text, const std::string& channel = "c-general") {
    model::MsgContent m;
    m.text = text;
    return b_.msg(channel, general_, 0, m.serialize());
  }

  // Takes everything queued without blocking. Only alternative 0 of the received variant is kept,
  // turned into its UI JSON, and any other alternative is dropped.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto r = rx_->try_receive()) {
      if (r->index() == 0) out.push_back(client::ui_event_json(std::get<0>(*r)));
    }
    return out;
  }

  std::string query(const std::string& sql) { return query_rows(*a_, sql); }

  // Raw SQL runs under the store mutex, the same lock the client's own writes take. The ASSERT
  // makes a failing statement end the calling test.
  void exec(const std::string& sql) {
    std::lock_guard lock(a_->store_mutex());
    ASSERT_TRUE(a_->db().exec(sql));
  }

  fs::path root_;
  FakeAnchor anchor_;
  DeviceFixture b_{"p-eva"};
  model::Directory dir_;
  std::shared_ptr<client::Client> a_;
  // Kept optional so that TearDown and the three-store test can drop the subscription before the
  // client.
  std::optional<base::sync::Receiver<client::UiEvent>> rx_;
  Key32 general_{};
};

// The pooled ingest of a batch whose author checks began before it, as a session reads the
// history it catches up on.
base::Result<void> ingest_checked_ahead(client::Client& c, std::vector<model::Stored> batch) {
  // The checks start on the pool first, and then the CheckedBatch is ingested as a live batch.
  // This follows the path a session takes when it catches up on history.
  auto checked = client::start_checks(c, std::move(batch));
  return client::ingest_events(c, checked, true);
}

TEST_F(PipelineTest, APeerMessageIsStoredNumberedAndNotifiedOnce) {
  // The fixture's channel_create took the anchor's number before this one, so this message is
  // stored as n 2.
  auto batch = anchor_.number({text_msg("hola")});
  ASSERT_TRUE(client::ingest_events(*a_, batch, true));
  auto notes = drain();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(R"("mention":false,"mine":false,"own":false,"person":"p-eva",)"
                          R"("preview":"hola","recent":true,"special":null,"thread":null,)"
                          R"("type":"message")"),
            std::string::npos)
      << notes[0];
  EXPECT_EQ(query("SELECT n,person,text,ord FROM messages"), "2|p-eva|hola|1000000000000002\n");
  // The very same numbered batch again. It must add no row and send no note, because an event
  // already stored is not applied twice.
  ASSERT_TRUE(client::ingest_events(*a_, batch, true));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(query("SELECT count(*) FROM messages"), "1\n");
}

TEST_F(PipelineTest, AnOwnMessageShowsAtOnceAndItsEchoNumbersIt) {
  model::MsgContent m;
  m.text = "hi";
  // Encrypts with the channel key a already holds. append_event then stores the event before any
  // anchor has seen it.
  auto enc = client::encrypt_body(*a_, "c-general", base::as_bytes(m.serialize()));
  ASSERT_TRUE(enc) << enc.error().display();
  auto own = client::append_event(*a_, "c-general", EventKind::msg, json::Value(), *enc);
  ASSERT_TRUE(own) << own.error().display();
  // append_event signals push_wake, so a sender knows an own event is waiting to go out.
  EXPECT_TRUE(a_->push_wake.try_wait());
  auto notes = drain();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(R"("mine":true,"own":true)"), std::string::npos);
  // An own event with no anchor number yet shows with empty n and ord. Only its text is filled.
  EXPECT_EQ(query("SELECT n,ord,text FROM messages"), "||hi\n");
  // At most 200 own events not yet acknowledged are returned. Numbering them and ingesting them as
  // a live batch stands in for the anchor's echo.
  auto pending = client::pending_own_events(*a_, 200);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number(*pending), true));
  // The echo brings only a channel "changed" note. The message note was already sent when it was
  // appended.
  EXPECT_EQ(drain(), std::vector<std::string>{R"({"channel":"c-general","type":"changed"})"});
  EXPECT_EQ(query("SELECT n,ord FROM messages"), "2|1000000000000002\n");
  EXPECT_EQ(query("SELECT state,processed FROM events WHERE id='" + own->id + "'"), "1|1\n");
  EXPECT_TRUE(client::pending_own_events(*a_, 200)->empty());
  // The appended event took sequence 1, which moves next_seq on to 2.
  EXPECT_EQ(query("SELECT v FROM meta WHERE k='next_seq'"), "2\n");
}

TEST_F(PipelineTest, AMessageWaitsForItsKeyAndAppliesWhenTheShareArrives) {
  // A private channel whose key a does not hold, so its messages cannot open yet.
  create("c-secret", "private");
  drain();
  const Key32 secret = random_key();
  model::MsgContent m;
  m.text = "psst";
  auto psst = b_.msg("c-secret", secret, 0, m.serialize());
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({psst}), true));
  EXPECT_TRUE(drain().empty());
  // Processed state 2 marks a message waiting for its key. It sends no note and builds no row.
  EXPECT_EQ(query("SELECT processed FROM events WHERE kind='msg'"), "2\n");

  // A copy that opens to 31 bytes is refused, and does not block the correct one.
  const std::map<std::string, crypto::PublicKey> to{{a_->device_key(), a_->keys().box_public}};
  Key32 short_key = random_key();
  // b_.share seals the given key for each device in `to`; here `to` holds a alone.
  auto bad = b_.share("c-secret", 0, short_key, to);
  {
    // Re-seal a 31-byte key under the same label.
    auto keys = json::Value::object();
    // Seals only the first 31 of the key's 32 bytes for a, under the label a real share of
    // c-secret epoch 0 would use. The copy opens, but to the wrong length.
    auto sealed = crypto::sealed_box_seal(a_->keys().box_public,
                                          std::span<const std::uint8_t>(short_key.data(), 31),
                                          base::as_bytes("vokra key|c-secret|0"));
    keys.set(a_->device_key(), client::encode_base64(*sealed));
    auto body = json::Value::object();
    body.set("epoch", 0);
    body.set("keys", std::move(keys));
    bad = b_.sign("c-secret", EventKind::key_share, std::move(body));
  }
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({bad}), true));
  // The short key is refused, so no key is stored for the channel and psst keeps waiting.
  EXPECT_EQ(query("SELECT count(*) FROM keys WHERE channel='c-secret'"), "0\n");
  // The right share for epoch 0 stores the key. The waiting message is retried and applied in the
  // same ingest.
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({b_.share("c-secret", 0, secret, to)}), true));
  auto notes = drain();
  ASSERT_EQ(notes.size(), 2u);
  // The share's channel-list note comes first, then the note for the message it unlocked.
  EXPECT_EQ(notes[0], R"({"type":"channels"})");
  EXPECT_NE(notes[1].find(R"("preview":"psst")"), std::string::npos);
  // 32 key bytes in unpadded base64 come to 43 characters.
  EXPECT_EQ(query("SELECT length(key) FROM keys WHERE channel='c-secret'"), "43\n");
  // Both device keys are recorded as having the channel's key, sorted by device key.
  EXPECT_EQ(query("SELECT device FROM shared WHERE channel='c-secret' ORDER BY device"),
            query("SELECT '" + std::min(a_->device_key(), b_.device_key()) + "' UNION ALL SELECT '" +
                  std::max(a_->device_key(), b_.device_key()) + "'"));
}

TEST_F(PipelineTest, AnEventThatDoesNotOpenIsKeptWithItsErrorAndTheRestApplies) {
  auto uno = text_msg("uno");
  auto dos = text_msg("dos");
  // Flips ciphertext byte 10, always to a different letter. Re-signing afterwards keeps the
  // signature valid, so the author check passes and only the body fails to open.
  dos.enc->ct[10] = dos.enc->ct[10] == 'A' ? 'B' : 'A';
  dos = b_.sign("c-general", EventKind::msg, json::Value(), dos.enc);
  auto tres = text_msg("tres");
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({uno, dos, tres}), true));
  auto notes = drain();
  // Only uno and tres produce notes, even though dos sits between them in the same batch.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("uno"), std::string::npos);
  EXPECT_NE(notes[1].find("tres"), std::string::npos);
  // dos is kept as processed, with its error text. That marks it done, so it is never retried.
  EXPECT_EQ(query("SELECT processed,error FROM events WHERE error IS NOT NULL"),
            "1|no se pudo descifrar\n");
  // The failed event does not hold back the cursor, which still reaches the batch's highest
  // number.
  EXPECT_EQ(query("SELECT v FROM meta WHERE k='cursor'"), std::to_string(anchor_.last_n()) + "\n");
}

// After a first batch has parsed its statements, a second batch of the same kinds of events
// (messages, a reply, an edit, a reaction, a delete, one that does not open) parses none.
TEST_F(PipelineTest, ASecondBatchRunsOnlyCachedStatements) {
  // Builds one numbered batch of seven events: root, reply, edit and reaction of the root, a
  // message, its deletion, and one that does not open. The tag makes each batch's texts and ids
  // distinct.
  auto mixed_batch = [&](const std::string& tag) {
    auto root = text_msg("raíz " + tag);
    const std::string root_id = event::compute_id(root);
    model::MsgContent reply;
    reply.text = "respuesta " + tag;
    reply.thread = root_id;
    model::EditContent edit{root_id, "editado " + tag, std::nullopt, std::nullopt};
    model::ReactionContent reaction{root_id, "👍", true};
    auto gone = text_msg("borrado " + tag);
    auto bad = text_msg("roto " + tag);
    bad.enc->ct[10] = bad.enc->ct[10] == 'A' ? 'B' : 'A';
    return anchor_.number(
        {root, b_.msg("c-general", general_, 0, reply.serialize()),
         b_.sign("c-general", EventKind::msg_edit, json::Value(),
                 DeviceFixture::seal(general_, 0, "c-general", edit.serialize())),
         b_.sign("c-general", EventKind::reaction, json::Value(),
                 DeviceFixture::seal(general_, 0, "c-general", reaction.serialize())),
         gone, b_.sign("c-general", EventKind::msg_delete, model::delete_body(event::compute_id(gone))),
         b_.sign("c-general", EventKind::msg, json::Value(), bad.enc)});
  };
  // Reads the database's count of prepared statements, under the store mutex.
  auto prepares = [&] {
    std::lock_guard lock(a_->store_mutex());
    return a_->db().prepares();
  };
  // Both batches are numbered before either is ingested, so their numbers run on from each other.
  const auto first = mixed_batch("1");
  const auto second = mixed_batch("2");
  const std::uint64_t before = prepares();
  ASSERT_TRUE(client::ingest_events(*a_, first, true));
  const std::uint64_t after_first = prepares();
  EXPECT_GT(after_first, before);
  ASSERT_TRUE(client::ingest_events(*a_, second, true));
  // The second batch of the same kinds prepares nothing new. Every statement it needs is already
  // in the cache.
  EXPECT_EQ(prepares(), after_first);
  // Only the roots are unthreaded and not deleted. Each root shows its edited text.
  EXPECT_EQ(query("SELECT text FROM messages WHERE thread IS NULL AND deleted=0 ORDER BY n"),
            "editado 1\neditado 2\n");
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE error='no se pudo descifrar'"), "2\n");
}

// Every table of a store, each cell quoted (blobs as hex), in the tables' own order.
std::string dump_tables(client::Client& c) {
  // Outputs "== table" followed by every row, one table after another, so that two stores can be
  // compared as one string.
  std::string out;
  const std::string names =
      query_rows(c, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  // query_rows ends each row with '\n', so the loop steps from newline to newline. A final name
  // without a newline would be skipped.
  for (std::size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string table = names.substr(at, end - at);
    const std::string cells = query_rows(
        c, "SELECT group_concat('quote(\"' || name || '\")', '||''|''||') FROM pragma_table_info('" +
               table + "')");
    out += "== " + table + "\n" +
           query_rows(c, "SELECT " + cells.substr(0, cells.size() - 1) + " FROM \"" + table + "\"");
  }
  return out;
}

// One batch of good, forged, unknown-author, undecryptable and key-waiting events, with a key
// that arrives inside the batch, checked on the pool, one by one, and on the pool ahead of the
// ingest, on three copies of one store.
TEST_F(PipelineTest, PooledAndSerialChecksLeaveTheSameStoreNotesAndErrors) {
  // The subscription and the client are dropped before the folder is copied twice. The three
  // stores then start from the same files.
  rx_.reset();
  a_.reset();
  const fs::path twin_folder = root_ / "twin", ahead_folder = root_ / "ahead";
  fs::copy(root_ / "a", twin_folder, fs::copy_options::recursive);
  fs::copy(root_ / "a", ahead_folder, fs::copy_options::recursive);
  // Returns nullptr when open fails, which the ASSERT below catches.
  auto reopen = [](const fs::path& folder) {
    auto c = client::open({folder, "host", "linux", "Vokra test"});
    EXPECT_TRUE(c) << c.error().display();
    return c ? *c : nullptr;
  };
  a_ = reopen(root_ / "a");
  auto twin = reopen(twin_folder);
  auto ahead = reopen(ahead_folder);
  ASSERT_TRUE(a_ && twin && ahead);
  rx_.emplace(client::subscribe(*a_));
  auto twin_rx = client::subscribe(*twin);
  auto ahead_rx = client::subscribe(*ahead);
  // The copies must start out equal. Otherwise later differences would prove nothing.
  ASSERT_EQ(dump_tables(*a_), dump_tables(*twin));

  auto root = text_msg("raíz");
  const std::string root_id = event::compute_id(root);
  model::MsgContent reply;
  reply.text = "respuesta";
  reply.thread = root_id;
  auto forged = text_msg("falso");
  // Flips signature byte 7 to another digit, so the author check fails for this message.
  forged.sig[7] = forged.sig[7] == '0' ? '1' : '0';
  // A new device that claims p-eva but is not in the directory, so its message's author is
  // unknown.
  DeviceFixture stranger{"p-eva"};
  model::MsgContent unknown;
  unknown.text = "de nadie";
  auto broken = text_msg("roto");
  broken.enc->ct[10] = broken.enc->ct[10] == 'A' ? 'B' : 'A';
  model::MsgContent later;
  later.text = "más tarde";
  const Key32 second = random_key();
  model::MsgContent fresh;
  fresh.text = "con la llave nueva";
  auto gone = text_msg("borrado");
  const std::map<std::string, crypto::PublicKey> to{{a_->device_key(), a_->keys().box_public}};
  // The event built as `later` is sealed with a random key at epoch 7, which a never receives, so
  // it waits. The share of epoch 1 comes earlier in the same batch than `fresh`, so `fresh` opens.
  const auto batch = anchor_.number(
      {root, b_.msg("c-general", general_, 0, reply.serialize()), forged,
       stranger.msg("c-general", general_, 0, unknown.serialize()),
       b_.sign("c-general", EventKind::msg, json::Value(), broken.enc),
       b_.msg("c-general", random_key(), 7, later.serialize()),
       b_.share("c-general", 1, second, to), b_.msg("c-general", second, 1, fresh.serialize()),
       b_.sign("c-general", EventKind::msg_edit, json::Value(),
               DeviceFixture::seal(general_, 0, "c-general",
                                   model::EditContent{root_id, "editada", std::nullopt, std::nullopt}
                                       .serialize())),
       b_.sign("c-general", EventKind::reaction, json::Value(),
               DeviceFixture::seal(general_, 0, "c-general",
                                   model::ReactionContent{root_id, "👍", true}.serialize())),
       gone, b_.sign("c-general", EventKind::msg_delete, model::delete_body(event::compute_id(gone)))});

  // The same numbered batch goes to all three stores: pooled checks, serial checks, and checks
  // begun ahead. Notes and tables are compared afterwards.
  ASSERT_TRUE(client::ingest_events(*a_, batch, true, client::IngestChecks::pooled));
  ASSERT_TRUE(client::ingest_events(*twin, batch, true, client::IngestChecks::serial));
  ASSERT_TRUE(ingest_checked_ahead(*ahead, batch));
  // Works like drain() but takes any receiver, so the other two stores' notes can be read.
  auto notes_of = [&](base::sync::Receiver<client::UiEvent>& rx) {
    std::vector<std::string> out;
    while (auto r = rx.try_receive()) {
      if (r->index() == 0) out.push_back(client::ui_event_json(std::get<0>(*r)));
    }
    return out;
  };
  auto twin_notes = [&] { return notes_of(twin_rx); };
  const auto notes = drain();
  EXPECT_EQ(notes, twin_notes());
  EXPECT_EQ(notes, notes_of(ahead_rx));
  // The root, its reply, the key, its message, the edit, the reaction, the one deleted, its deletion.
  EXPECT_EQ(notes.size(), 8u);
  const std::string pooled = dump_tables(*a_);
  EXPECT_EQ(pooled, dump_tables(*twin));
  EXPECT_EQ(pooled, dump_tables(*ahead));
  // Ordered by n, these are the forged and the unknown-author messages in state 0, the one that
  // does not open at 1 with its error, and the epoch-7 one waiting in state 2.
  EXPECT_EQ(query("SELECT processed, COALESCE(error,'') FROM events WHERE processed<>1 OR error "
                  "IS NOT NULL ORDER BY n"),
            "0|\n0|\n1|no se pudo descifrar\n2|\n");
  // The root shows its edit. The deleted message keeps an empty row.
  EXPECT_EQ(query("SELECT text FROM messages ORDER BY n"),
            "editada\nrespuesta\ncon la llave nueva\n\n");

  // A store error fails the batch the same way on both paths, keeping nothing.
  const auto next = anchor_.number({text_msg("tras el fallo")});
  // The same aborting trigger on every store, so that message inserts fail alike on all three
  // paths.
  for (auto* c : {a_.get(), twin.get(), ahead.get()}) {
    std::lock_guard lock(c->store_mutex());
    ASSERT_TRUE(c->db().exec(
        "CREATE TRIGGER t BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT,'parado'); END;"));
  }
  auto p = client::ingest_events(*a_, next, true, client::IngestChecks::pooled);
  auto q = client::ingest_events(*twin, next, true, client::IngestChecks::serial);
  auto r = ingest_checked_ahead(*ahead, next);
  ASSERT_FALSE(p);
  ASSERT_FALSE(q);
  ASSERT_FALSE(r);
  // The error text must match across the three paths, and so must the unchanged tables and the
  // empty note queues.
  EXPECT_EQ(p.error().display(), q.error().display());
  EXPECT_EQ(p.error().display(), r.error().display());
  EXPECT_EQ(dump_tables(*a_), dump_tables(*twin));
  EXPECT_EQ(dump_tables(*a_), dump_tables(*ahead));
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(twin_notes().empty());
  EXPECT_TRUE(notes_of(ahead_rx).empty());
}

// Checks begun against the directory held then are made again when the batch is applied
// under another: here one that did not yet know the author refused its messages ahead.
TEST_F(PipelineTest, ChecksMadeAheadAgainstAnotherDirectoryAreMadeAgain) {
  // The directory held now is saved so it can be put back. A copy without b's device is swapped in
  // only while start_checks runs.
  const auto held = a_->directory.get();
  model::Directory without_b = *held;
  std::erase_if(without_b.devices, [&](const model::Device& d) { return d.key == b_.device_key(); });
  a_->directory.exchange(std::make_shared<const model::Directory>(std::move(without_b)));
  // Under the swapped directory both messages fail the author check ahead of time.
  auto checked = client::start_checks(*a_, anchor_.number({text_msg("uno"), text_msg("dos")}));
  a_->directory.exchange(held);
  // The directory differs from the one used for the ahead checks, so ingest makes the checks
  // again. Both messages then pass.
  ASSERT_TRUE(client::ingest_events(*a_, checked, true));
  EXPECT_EQ(query("SELECT text FROM messages ORDER BY n"), "uno\ndos\n");
  EXPECT_EQ(drain().size(), 2u);
}

// Later events of one batch see what its earlier ones changed: a key shared half-way opens
// the messages after it (the one before waits, then applies), and a channel deleted half-way
// keeps the messages after it out; every way of checking.
TEST_F(PipelineTest, ABatchsLaterMessagesSeeItsKeyShareAndChannelDeletion) {
  const std::map<std::string, crypto::PublicKey> to{{a_->device_key(), a_->keys().box_public}};
  // Runs once per way of checking. The channel names carry the mode, so each pass starts with
  // fresh channels.
  for (const std::string mode : {"serial", "pooled", "ahead"}) {
    SCOPED_TRACE(mode);
    const std::string secret_channel = "c-secret-" + mode, old = "c-old-" + mode;
    create(secret_channel, "private");
    create(old, "public");
    // The old channel uses general_ at epoch 0, so its messages open as soon as they arrive.
    ASSERT_TRUE(put_key(*a_, old, 0, general_));
    drain();
    const Key32 secret = random_key();
    auto in = [&](const std::string& channel, const Key32& key, const std::string& text) {
      model::MsgContent m;
      m.text = text;
      return b_.msg(channel, key, 0, m.serialize());
    };
    // In order: "antes" waits for the key, "viva" applies, the share stores the secret key,
    // "después" opens, deleted:true purges the old channel, and "tarde" arrives after the
    // deletion.
    const auto batch = anchor_.number(
        {in(secret_channel, secret, "antes"), in(old, general_, "viva"),
         b_.share(secret_channel, 0, secret, to), in(secret_channel, secret, "después"),
         b_.sign(old, EventKind::channel_update, *json::Value::from_str(R"({"deleted":true})")),
         in(old, general_, "tarde")});
    if (mode == "ahead") {
      ASSERT_TRUE(ingest_checked_ahead(*a_, batch));
    } else {
      ASSERT_TRUE(client::ingest_events(
          *a_, batch, true,
          mode == "serial" ? client::IngestChecks::serial : client::IngestChecks::pooled));
    }
    EXPECT_EQ(query("SELECT text FROM messages WHERE channel='" + secret_channel + "' ORDER BY n"),
              "antes\ndespués\n");
    // Both secret-channel messages end in state 1. "antes" was retried within the same batch once
    // the share was stored.
    EXPECT_EQ(query("SELECT processed FROM events WHERE channel='" + secret_channel +
                    "' AND kind='msg' ORDER BY n"),
              "1\n1\n");
    // "viva" went with the purge; "tarde" is kept as an event only.
    EXPECT_EQ(query("SELECT count(*) FROM messages WHERE channel='" + old + "'"), "0\n");
    EXPECT_EQ(query("SELECT count(*) FROM events WHERE channel='" + old + "' AND kind='msg'"), "1\n");
  }
}

TEST_F(PipelineTest, AStoreErrorFailsTheWholeBatch) {
  // Every message insert aborts with "parado". The first one fails the transaction, so the two
  // events are not kept either.
  exec("CREATE TRIGGER t BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT,'parado'); END;");
  const std::string before = query("SELECT count(*) FROM events");
  auto r = client::ingest_events(*a_, anchor_.number({text_msg("uno"), text_msg("dos")}), true);
  ASSERT_FALSE(r);
  // The trigger's text comes back unchanged as the error message.
  EXPECT_EQ(r.error().message(), "parado");
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(query("SELECT count(*) FROM events"), before);
}

TEST_F(PipelineTest, CursorMovesOnlyForwardAndOnlyWithLiveBatches) {
  // Cursor starts at 20 to check both rules that follow.
  exec("INSERT OR REPLACE INTO meta(k,v) VALUES('cursor','20')");
  // The next event is numbered 7. The batch is live, but 7 is below 20, so the cursor stays put.
  anchor_.set_next_n(7);
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({text_msg("a")}), true));
  EXPECT_EQ(query("SELECT v FROM meta WHERE k='cursor'"), "20\n");
  // Numbers 30 and then 31 follow. The backfill batch (advance_cursor false) leaves 20 untouched,
  // and the next live batch at 31 raises it.
  anchor_.set_next_n(30);
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({text_msg("b")}), false));
  EXPECT_EQ(query("SELECT v FROM meta WHERE k='cursor'"), "20\n");
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({text_msg("c")}), true));
  EXPECT_EQ(query("SELECT v FROM meta WHERE k='cursor'"), "31\n");
}

// Builds a file reference with the given blob id. The key is 43 characters of 'A'.
model::FileRef file(std::string blob) {
  model::FileRef f;
  f.blob = std::move(blob);
  f.name = "f.txt";
  f.size = 1;
  f.mime = "text/plain";
  // 43 characters is the length of 32 bytes in unpadded base64.
  f.key = std::string(43, 'A');
  return f;
}

TEST_F(PipelineTest, DeletingAChannelPurgesOnlyDigestNamedCopiesAndOnlyAfterCommit) {
  // A file in the temporary root, outside the store's folder, which the purge must not reach.
  std::ofstream(root_ / "sentinel") << "x";
  // 64 lower-case hex digits, so this id qualifies for removal. "../../sentinel" does not and is
  // skipped.
  const std::string blob(64, 'a');
  fs::create_directories(a_->folder() / "files" / blob);
  std::ofstream(a_->folder() / "files" / blob / "f.txt") << "x";
  model::MsgContent m;
  m.text = "con adjuntos";
  m.files = {file("../../sentinel"), file(blob)};
  auto msg = b_.msg("c-general", general_, 0, m.serialize());
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({msg}), true));
  auto del = b_.sign("c-general", EventKind::channel_update, *json::Value::from_str(R"({"deleted":true})"));

  // A purging batch that then fails keeps every file.
  exec("CREATE TRIGGER t BEFORE UPDATE ON meta BEGIN SELECT RAISE(ABORT,'parado'); END;");
  ASSERT_FALSE(client::ingest_events(*a_, anchor_.number({del}), true));
  EXPECT_TRUE(fs::exists(a_->folder() / "files" / blob));
  exec("DROP TRIGGER t");
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({del}), true));
  EXPECT_TRUE(fs::exists(root_ / "sentinel"));
  EXPECT_FALSE(fs::exists(a_->folder() / "files" / blob));
  EXPECT_EQ(query("SELECT count(*) FROM messages"), "0\n");
  // A re-delivered message of the deleted channel stays out.
  anchor_.known().clear();
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({msg}), true));
  // The channel's deletion outlives the purge, so the re-delivered message builds no row.
  EXPECT_EQ(query("SELECT count(*) FROM messages"), "0\n");
}

TEST_F(PipelineTest, EditsAndDeletesOfDeletedRowsKeepTheIndexSound) {
  auto msg = text_msg("primero");
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({msg}), true));
  const std::string id = event::compute_id(msg);
  auto del = b_.sign("c-general", EventKind::msg_delete, model::delete_body(id));
  model::EditContent edit{id, "revivido", std::nullopt, std::nullopt};
  auto ed = b_.sign("c-general", EventKind::msg_edit, json::Value(),
                    DeviceFixture::seal(general_, 0, "c-general", edit.serialize()));
  auto del2 = b_.sign("c-general", EventKind::msg_delete, model::delete_body(id));
  // Delete, edit, delete of one message in a single batch. The edit must not bring the text back.
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({del, ed, del2}), true));
  EXPECT_EQ(query("SELECT text,deleted FROM messages"), "|1\n");
  exec("DELETE FROM messages WHERE deleted=1");
  // The FTS5 integrity-check command. exec asserts success, so a full-text index out of step with
  // messages fails the test.
  exec("INSERT INTO msg_fts(msg_fts, rank) VALUES('integrity-check', 1)");
}

TEST_F(PipelineTest, WaitingEventsPastTheFirstPageStillApply) {
  create("c-other", "public");
  const Key32 k1 = random_key(), k2 = random_key();
  std::vector<model::Event> evs;
  model::MsgContent m;
  m.text = "x";
  // 2500 messages at epoch 1, whose key is never shared. They stay waiting and fill more than a
  // kPendingPage of 2000.
  for (int i = 0; i < 2500; ++i) evs.push_back(b_.msg("c-general", k1, 1, m.serialize()));
  // Five c-other messages numbered after all 2500, so in anchor order they come past the first
  // page.
  for (int i = 0; i < 5; ++i) evs.push_back(b_.msg("c-other", k2, 0, m.serialize()));
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number(evs), true));
  drain();
  const std::map<std::string, crypto::PublicKey> to{{a_->device_key(), a_->keys().box_public}};
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({b_.share("c-other", 0, k2, to)}), true));
  EXPECT_EQ(query("SELECT count(*) FROM messages WHERE channel='c-other'"), "5\n");
  // The c-general messages remain in state 2 after the retry, all 2500 of them.
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE processed=2"), "2500\n");
}

TEST_F(PipelineTest, AnAppendOnAStoreNeverJoinedFails) {
  // A new folder that is opened but never joined.
  auto c = client::open({root_ / "fresh", "host", "linux", "Vokra test"});
  ASSERT_TRUE(c);
  auto r = client::append_event(**c, "c", EventKind::msg, json::Value(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no unido");
  // The failed append leaves the store in not_joined.
  EXPECT_EQ(client::connection_state(**c), client::ConnectionState::not_joined);
}

TEST_F(PipelineTest, CallEditsReactionsAndImports) {
  // A ringing audio call carrying addresses, a relay and a token.
  model::Call call{"k1", "ringing", "audio", b_.device_key(), {"1.2.3.4:5"}, {"r"}, "tok", {}, 10, {}, false, false};
  model::MsgContent m;
  m.text = "llamada";
  m.call = call;
  auto msg = b_.msg("c-general", general_, 0, m.serialize());
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({msg}), true));
  auto notes = drain();
  // A call message sends two notes: one for the call, then the message note marked special "call".
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find(R"("type":"call")"), std::string::npos);
  EXPECT_NE(notes[1].find(R"("special":"call")"), std::string::npos);
  const std::string id = event::compute_id(msg);
  // Edits only the call, setting its state and an end time of 99. The text stays "llamada".
  auto edit_call = [&](const char* state) {
    model::Call c = call;
    c.state = state;
    c.ended = 99;
    model::EditContent e{id, "llamada", std::nullopt, c};
    return b_.sign("c-general", EventKind::msg_edit, json::Value(),
                   DeviceFixture::seal(general_, 0, "c-general", e.serialize()));
  };
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({edit_call("live")}), true));
  auto live = model::Call::from_str(query("SELECT call FROM messages").substr(0, query("SELECT call FROM messages").size() - 1));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->state, "live");
  EXPECT_EQ(live->token, "tok");
  // After the "live" edit the stored call takes the new state and keeps its token, but holds no
  // end time even though the edit carried 99.
  EXPECT_FALSE(live->ended);
  // A deleted call message can still be closed, without its text coming back.
  ASSERT_TRUE(client::ingest_events(
      *a_, anchor_.number({b_.sign("c-general", EventKind::msg_delete, model::delete_body(id))}), true));
  // Closing a deleted call message still applies. The state becomes ended, the end time is 99,
  // addresses and token are cleared, and the text stays empty.
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({edit_call("ended")}), true));
  const std::string cell = query("SELECT call FROM messages");
  auto ended = model::Call::from_str(cell.substr(0, cell.size() - 1));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, "ended");
  EXPECT_EQ(ended->ended, 99);
  EXPECT_TRUE(ended->addrs.empty() && ended->token.empty());
  EXPECT_EQ(query("SELECT text,deleted FROM messages"), "|1\n");
  drain();

  // Reactions: one entry per person, emptied emojis dropped, keys cut to 16 characters.
  model::MsgContent plain;
  plain.text = "hola";
  auto target = b_.msg("c-general", general_, 0, plain.serialize());
  const std::string tid = event::compute_id(target);
  // Builds a sealed reaction on the target message, either setting or clearing the given emoji.
  auto react = [&](std::string emoji, bool on) {
    model::ReactionContent r{tid, std::move(emoji), on};
    return b_.sign("c-general", EventKind::reaction, json::Value(),
                   DeviceFixture::seal(general_, 0, "c-general", r.serialize()));
  };
  // 21 characters long, so only its first 16, "abcdefghijklmnop", are kept as the key.
  const std::string long_emoji = "abcdefghijklmnopqrstu";
  ASSERT_TRUE(client::ingest_events(
      *a_, anchor_.number({target, react("👍", true), react("👍", true), react("🎉", false),
                           react(long_emoji, true)}),
      true));
  // The repeated 👍 yields one p-eva entry, and the cleared 🎉 leaves no key.
  EXPECT_EQ(query("SELECT reactions FROM messages WHERE id='" + tid + "'"),
            R"({"abcdefghijklmnop":["p-eva"],"👍":["p-eva"]})" "\n");

  // An import by a member is an ordinary message; by the admin it keeps the marker's time.
  model::MsgContent imp;
  imp.text = "viejo";
  imp.imported = model::Imported{"slack", "i1", "p-eva", "Eva", 1700000000000};
  auto body = *json::Value::from_str(R"({"import":true})");
  // Carries the import marker but comes from b, a member, so it is stored as an ordinary message
  // with no imp.
  ASSERT_TRUE(client::ingest_events(
      *a_, anchor_.number({b_.msg("c-general", general_, 0, imp.serialize(), body)}), true));
  EXPECT_EQ(query("SELECT count(*) FROM messages WHERE imp IS NOT NULL"), "0\n");
  // The same import appended by a, the admin, which keeps the imported author and time.
  auto enc = client::encrypt_body(*a_, "c-general", base::as_bytes(imp.serialize()));
  ASSERT_TRUE(client::append_event(*a_, "c-general", EventKind::msg, body, *enc));
  imp.text = "viejo";
  auto again = client::encrypt_body(*a_, "c-general", base::as_bytes(imp.serialize()));
  // A second append with the same imp_id i1 still leaves one row. That row has the imported person
  // p-eva, ord set to the marker's time, and the import source.
  ASSERT_TRUE(client::append_event(*a_, "c-general", EventKind::msg, body, *again));
  EXPECT_EQ(query("SELECT person,ord,imp FROM messages WHERE imp_id='i1'"), "p-eva|1700000000000|slack\n");
}

}  // namespace
