// Messaging operations against a real store: this device `a` ("p-ana", admin) and a second
// device `b` ("p-eva"), whose events reach `a` through a fake anchor.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "base/crypto/sealed_box.h"
#include "core/channel/names.h"
#include "core/client/codec.h"
#include "core/client/events/append.h"
#include "core/client/events/body_crypto.h"
#include "core/client/events/ingest.h"
#include "core/client/messaging/blob_crypto.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/edit.h"
#include "core/client/messaging/key_sharing.h"
#include "core/client/messaging/reading.h"
#include "core/client/messaging/search.h"
#include "core/client/messaging/send.h"
#include "core/client/meta.h"
#include "core/client/testing/fixtures.h"
#include "core/model/content.h"
#include "core/model/event_sign.h"
#include "core/store/rows.h"
#include "core/wire/client_msg.h"

namespace {

namespace fs = std::filesystem;
using namespace client::testing;
using model::EventKind;

class MessagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/vokra-messaging-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VOKRA_DATA", (root_ / "data").c_str(), 1);
    auto c = client::open({root_ / "a", "host", "linux", "Vokra test"});
    ASSERT_TRUE(c) << c.error().display();
    a_ = *c;
    dir_.space = "s1";
    dir_.version = 1;
    // Directory version 1 holds two persons, Ana as admin and Eva as member, with one device each;
    // later tests push more entries and bump the version before calling set_directory again.
    dir_.persons = {person("p-ana", "Ana", model::Role::admin),
                    person("p-eva", "Eva", model::Role::member)};
    // Device `a` lists its box public key hex-encoded, the same form that b_.box_public_hex()
    // gives for device `b`.
    dir_.devices = {device(a_->device_key(), base::hex_encode(a_->keys().box_public), "p-ana"),
                    device(b_.device_key(), b_.box_public_hex(), "p-eva")};
    // Joining takes a directory signed by the fake anchor, so every later set_directory in these
    // tests must also go through anchor_.sign.
    ASSERT_TRUE(join(*a_, anchor_.space_info("s1", "Acme"), "p-ana", anchor_.sign(dir_)));
    general_ = random_key();
    // The key is stored under index 0, the same index that peer_msg passes to b_.msg, so `a` can
    // decrypt every peer message that uses general_.
    ASSERT_TRUE(put_key(*a_, "c-general", 0, general_));
    // c-general is created with an empty member list; as a public channel it still counts as
    // Ana's, as later summaries and key shares show.
    create("c-general", "public", {});
  }
  void TearDown() override {
    // The client is released before its directory is removed, so nothing still points into the
    // deleted tree.
    a_.reset();
    fs::remove_all(root_);
  }

  // Builds the channel_create body as raw JSON text, signs it as device `b`, then numbers and
  // ingests it on `a`; `created` is 1000 plus a running count, so successive channels get 1001,
  // 1002 and so on.
  void create(const std::string& id, const char* kind, const std::vector<std::string>& members,
              const std::string& name = "") {
    std::string list;
    // Quotes and comma-joins the ids; for {"p-ana","p-eva"} the list becomes "p-ana","p-eva"
    // inside the JSON array.
    for (const auto& m : members) list += (list.empty() ? "\"" : ",\"") + m + "\"";
    auto body = json::Value::from_str(std::string(R"({"ai_mode":"all","created":)") +
                                      std::to_string(1000 + ++creates_) + R"(,"kind":")" + kind +
                                      R"(","members":[)" + list + R"(],"name":")" +
                                      (name.empty() ? id : name) + R"(","topic":""})");
    ASSERT_TRUE(body);
    // Eva's device signs every create, even for a private channel whose member list leaves her
    // out.
    auto ev = b_.sign(id, EventKind::channel_create, *body);
    ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({ev}), true));
  }

  // A message of `b`, numbered by the anchor and ingested.
  std::string peer_msg(const std::string& text, const std::string& channel = "c-general",
                       const std::vector<std::string>& mentions = {},
                       std::optional<std::string> thread = std::nullopt) {
    model::MsgContent m;
    m.text = text;
    m.mentions = mentions;
    m.thread = thread;
    // The message is always sealed with general_ at index 0, whatever the channel, so a channel
    // needs that same key stored for `a` to read it.
    auto ev = b_.msg(channel, general_, 0, m.serialize());
    auto batch = anchor_.number({ev});
    EXPECT_TRUE(client::ingest_events(*a_, batch, true));
    // The id is computed from the numbered event returned by the anchor, not from the unnumbered
    // one passed in.
    return event::compute_id(batch[0].ev);
  }

  // Numbers and ingests the own pending events.
  void echo_own() {
    // Fetches up to 1000 of the own pending events and feeds them back numbered, the way an anchor
    // echo turns pending messages into numbered ones.
    auto own = client::pending_own_events(*a_, 1000);
    ASSERT_TRUE(own);
    ASSERT_TRUE(client::ingest_events(*a_, anchor_.number(*own), true));
  }

  client::SendRequest text_req(std::string text, std::string channel = "c-general") {
    client::SendRequest r;
    r.channel = std::move(channel);
    r.text = std::move(text);
    return r;
  }

  std::string query(const std::string& sql) { return query_rows(*a_, sql); }
  void exec(const std::string& sql) {
    // Direct writes take the store mutex, as the client's own operations do.
    std::lock_guard lock(a_->store_mutex());
    ASSERT_TRUE(a_->db().exec(sql));
  }
  std::size_t pending_count() {
    auto own = client::pending_own_events(*a_, 1000);
    // A failed read counts as zero, so a test that compares counts before and after still runs.
    return own ? own->size() : 0;
  }
  void go_online(std::vector<std::string> caps = {"channel_ops"}) {
    // Online alone is not enough: channel operations also check the capability list, and an empty
    // list gives anchor_old.
    client::set_connection_state(*a_, client::ConnectionState::online);
    a_->caps.exchange(std::move(caps));
  }

  fs::path root_;
  FakeAnchor anchor_;
  Key32 b_seed_ = random_key();
  Key32 b_box_ = random_key();
  DeviceFixture b_{"p-eva", b_seed_, b_box_};
  model::Directory dir_;
  std::shared_ptr<client::Client> a_;
  Key32 general_{};
  int creates_ = 0;
};

// Reduces a result to "<ok>" or its error message, so one EXPECT_EQ covers both success and the
// exact refusal.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as bytes; a missing file yields an empty vector rather than an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(MessagingTest, SendChecksTextAndMentionsBeforeWritingAnything) {
  // Text made only of whitespace is refused when no file is attached.
  EXPECT_EQ(err(client::send_message(*a_, text_req("  \t "))), "mensaje vacío");
  auto r = text_req("hi");
  r.mentions = {"Eva"};
  // Mentions are checked against person ids, so a display name such as "Eva" is refused.
  EXPECT_EQ(err(client::send_message(*a_, r)), "unknown_person");
  r.mentions = {"@channel", "p-eva"};
  EXPECT_EQ(err(client::send_message(*a_, r)), "<ok>");
  // With no cached directory even "@channel" is refused, because the mention check needs the
  // directory.
  a_->directory.exchange(nullptr);
  r.mentions = {"@channel"};
  EXPECT_EQ(err(client::send_message(*a_, r)), "unknown_person");
  // Only the one accepted send left an event; each refused call wrote nothing.
  EXPECT_EQ(pending_count(), 1u);
}

TEST_F(MessagingTest, BlankTextWithAFileIsSentAsGiven) {
  auto r = text_req("   ");
  r.files = {{"notes.png", base::Bytes{'n', 'o', 't'}}};
  auto id = client::send_message(*a_, r);
  ASSERT_TRUE(id) << id.error().display();
  auto m = client::message_by_id(*a_, *id);
  ASSERT_TRUE(m && *m);
  // Whitespace text is kept verbatim once a file is attached.
  EXPECT_EQ((*m)->text, "   ");
  ASSERT_EQ((*m)->files.size(), 1u);
  const auto& f = (*m)->files[0];
  EXPECT_EQ(f.mime, "image/png");
  EXPECT_EQ(f.w, 0u);
  EXPECT_FALSE(f.thumb);
  // A 32-byte key in base64 without padding takes ceil(32*4/3) = 43 characters.
  EXPECT_EQ(f.key.size(), 43u);
  // The upload is queued in blob_out with done 0, tied to the channel.
  EXPECT_EQ(query("SELECT id, channel, done FROM blob_out"), f.blob + "|c-general|0\n");
  // The plain copy is kept under files/<blob>/<name>, while the encrypted copy goes to
  // outblobs/<blob>.
  EXPECT_EQ(read_all(root_ / "a/files" / f.blob / "notes.png"), (base::Bytes{'n', 'o', 't'}));
  auto key = client::decode_base64(f.key);
  ASSERT_TRUE(key);
  std::array<std::uint8_t, 32> k{};
  std::copy(key->begin(), key->end(), k.begin());
  // Decrypting the outgoing blob with the key from the message must give back the original bytes.
  auto plain = client::decrypt_blob(k, read_all(root_ / "a/outblobs" / f.blob), 3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (base::Bytes{'n', 'o', 't'}));
}

TEST_F(MessagingTest, AChannelWithoutKeyRefusesBeforeAnyFileIsWritten) {
  // c-secret gets no put_key, so no key exists to encrypt with.
  create("c-secret", "private", {"p-ana", "p-eva"});
  auto r = text_req("x", "c-secret");
  r.files = {{"a.txt", base::Bytes(100, 'a')}};
  EXPECT_EQ(err(client::send_message(*a_, r)), "no_key");
  // The key check comes before any file work: both directories and blob_out stay empty.
  EXPECT_TRUE(fs::is_empty(root_ / "a/outblobs"));
  EXPECT_TRUE(fs::is_empty(root_ / "a/files"));
  EXPECT_EQ(query("SELECT count(*) FROM blob_out"), "0\n");
}

TEST_F(MessagingTest, APageHoldsTheNewestNumberedThenThePendingOwnOnes) {
  // 100 numbered peer messages and then 3 pending own ones.
  for (int i = 0; i < 100; ++i) peer_msg("m" + std::to_string(i));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client::send_message(*a_, text_req("own" + std::to_string(i))));
  auto page = client::messages(*a_, "c-general", std::nullopt, 80);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->size(), 80u);
  // With limit 80 the 3 pending messages take the tail, leaving 77 numbered slots; the newest 77
  // of m0..m99 start at m23.
  EXPECT_EQ((*page)[0].text, "m23");
  EXPECT_EQ((*page)[76].text, "m99");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*page)[77 + i].text, "own" + std::to_string(i));
    EXPECT_EQ((*page)[77 + i].status, "pending");
    EXPECT_EQ((*page)[77 + i].recipients, 0u);
  }
  // Only the numbered part is checked for strictly rising ord; pending messages come after it.
  for (std::size_t i = 1; i < 77; ++i) EXPECT_LT(*(*page)[i - 1].ord, *(*page)[i].ord);
  // Paging before the first ord returns the 23 older messages, m0 through m22, oldest first.
  auto older = client::messages(*a_, "c-general", (*page)[0].ord, 80);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->size(), 23u);
  EXPECT_EQ(older->front().text, "m0");
  EXPECT_EQ(older->back().text, "m22");
}

TEST_F(MessagingTest, AThreadListsTheRootThenRepliesByNumber) {
  const auto root = peer_msg("root");
  ASSERT_TRUE(client::send_message(*a_, [&] {
    auto r = text_req("own reply");
    r.thread = root;
    return r;
  }()));
  peer_msg("reply 1", "c-general", {}, root);
  peer_msg("reply 2", "c-general", {}, root);
  // The thread gives the root, then the numbered replies in order, then the own pending reply
  // last.
  auto t = client::thread(*a_, root);
  ASSERT_TRUE(t);
  std::vector<std::string> texts;
  for (const auto& m : *t) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"root", "reply 1", "reply 2", "own reply"}));
  auto page = client::messages(*a_, "c-general", std::nullopt, 80);
  // Replies stay out of the channel page, which holds only the root.
  ASSERT_EQ(page->size(), 1u);
  auto none = client::thread(*a_, "nothing");
  ASSERT_TRUE(none);
  // An unknown root gives an empty list, not an error.
  EXPECT_TRUE(none->empty());
}

struct ReceiptCase {
  const char* name;
  // Each flag chooses whether that person's delivered or reads mark is set to the message's number
  // or to 0.
  int eva_delivered, zoe_delivered, eva_read, zoe_read;
  bool read_receipts;
  const char* status;
  std::uint32_t delivered_to, read_by;
};
class ReceiptTest : public MessagingTest, public ::testing::WithParamInterface<ReceiptCase> {};
TEST_P(ReceiptTest, CountsTheOtherHumanMembers) {
  const auto& p = GetParam();
  // Zoe makes two human recipients besides Ana; the bot has role ia and is left out of recipients.
  dir_.persons.push_back(person("p-zoe", "Zoe", model::Role::member));
  dir_.persons.push_back(person("p-bot", "Bot", model::Role::ia));
  dir_.version = 2;
  dir_.settings.read_receipts = p.read_receipts;
  ASSERT_TRUE(set_directory(*a_, anchor_.sign(dir_)));
  ASSERT_TRUE(client::send_message(*a_, text_req("mine")));
  echo_own();
  auto own = client::messages(*a_, "c-general", std::nullopt, 10);
  ASSERT_TRUE(own && own->size() == 1);
  const auto n = std::to_string(*own->back().n);
  // A mark equal to the message number covers it; 0 covers nothing.
  auto mark = [&](int v) { return v ? n : std::string("0"); };
  exec("INSERT INTO delivered(person, upto) VALUES('p-eva'," + mark(p.eva_delivered) +
       "),('p-zoe'," + mark(p.zoe_delivered) + ")");
  exec("INSERT INTO reads(channel, person, upto) VALUES('c-general','p-eva'," + mark(p.eva_read) +
       "),('c-general','p-zoe'," + mark(p.zoe_read) + ")");
  auto page = client::messages(*a_, "c-general", std::nullopt, 10);
  ASSERT_TRUE(page) << page.error().display();
  const auto& m = page->back();
  EXPECT_EQ(m.status, p.status);
  EXPECT_EQ(m.recipients, 2u);
  EXPECT_EQ(m.delivered_to, p.delivered_to);
  EXPECT_EQ(m.read_by, p.read_by);
}
// Cases in order: all delivered and only Eva read gives delivered with counts 2/1; everyone read
// gives read; with read receipts off, full reads still show as delivered though read_by is 2; only
// Eva delivered gives sent with counts 1/0.
INSTANTIATE_TEST_SUITE_P(Table, ReceiptTest, ::testing::Values(
    ReceiptCase{"delivered", 1, 1, 1, 0, true, "delivered", 2, 1},
    ReceiptCase{"read", 1, 1, 1, 1, true, "read", 2, 2},
    ReceiptCase{"read_off", 1, 1, 1, 1, false, "delivered", 2, 2},
    ReceiptCase{"half", 1, 0, 0, 0, true, "sent", 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessagingTest, AnOwnMessageWithoutOtherMembersKeepsSent) {
  // A private channel whose only member is the sender.
  create("c-solo", "private", {"p-ana"});
  ASSERT_TRUE(put_key(*a_, "c-solo", 0, random_key()));
  ASSERT_TRUE(client::send_message(*a_, text_req("solo", "c-solo")));
  echo_own();
  auto page = client::messages(*a_, "c-solo", std::nullopt, 10);
  ASSERT_TRUE(page && page->size() == 1);
  // With zero other members the status stays sent even after the echo.
  EXPECT_EQ(page->back().status, "sent");
  EXPECT_EQ(page->back().recipients, 0u);
}

TEST_F(MessagingTest, ActivityListsMentionsAndRepliesToOwnThreads) {
  auto root = client::send_message(*a_, text_req("mine"));
  ASSERT_TRUE(root);
  echo_own();
  // Mentions of p-ana and "@channel" and replies in Ana's own thread are listed; a mention of
  // p-eva alone and Ana's own root are not.
  peer_msg("to me", "c-general", {"p-ana"});
  peer_msg("to all", "c-general", {"@channel"});
  peer_msg("other", "c-general", {"p-eva"});
  peer_msg("in my thread", "c-general", {}, *root);
  auto list = client::activity(*a_, 80);
  ASSERT_TRUE(list);
  std::vector<std::string> texts;
  for (const auto& m : *list) texts.push_back(m.text);
  // Sorted so that the comparison does not depend on the order activity returns.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"in my thread", "to all", "to me"}));
}

int count_statements(unsigned, void* ctx, void*, void*) {
  // A trace callback for sqlite3_trace_v2 that counts each statement; it returns 0 as the
  // callback's return value.
  ++*static_cast<int*>(ctx);
  return 0;
}

TEST_F(MessagingTest, SearchMarksMatchesAndSkipsPunctuationWithoutAQuery) {
  const auto id = peer_msg("Canción de cuna");
  const auto gone = peer_msg("canciones borradas");
  ASSERT_TRUE(client::delete_message(*a_, gone));
  // "cancion" matches "Canción", so matching ignores both case and accents; the deleted
  // "canciones" row is left out.
  auto hits = client::search(*a_, "cancion", std::nullopt, 60);
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, id);
  // The snippet wraps the stored word in its original form, accent included.
  EXPECT_EQ((*hits)[0].snippet, "<mark>Canción</mark> de cuna");
  // Several terms must all match, and a partial last term such as "canc" still hits.
  EXPECT_EQ(client::search(*a_, "cuna canc", std::string("c-general"), 60)->size(), 1u);
  EXPECT_TRUE(client::search(*a_, "cuna x", std::nullopt, 60)->empty());
  // A channel filter on a channel without the message gives no hits.
  EXPECT_TRUE(client::search(*a_, "cuna", std::string("c-other"), 60)->empty());
  int statements = 0;
  sqlite3_trace_v2(a_->db().handle(), SQLITE_TRACE_STMT, count_statements, &statements);
  // A query of only punctuation returns empty before any statement runs, which the trace counter
  // proves by staying at 0.
  auto empty = client::search(*a_, " , ; ", std::nullopt, 60);
  sqlite3_trace_v2(a_->db().handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(statements, 0);
}

// The rows, order and snippets of the single statement that sorts every match with its
// snippet, for comparison with the search that makes snippets only for the rows it keeps.
std::vector<std::pair<std::string, std::string>> reference_search(store::Db& db,
                                                                  const std::string& expr,
                                                                  std::int64_t limit) {
  // One statement that joins the full-text matches to undeleted messages, orders by ts descending
  // and builds the snippet with up to 12 tokens and the same marks.
  auto st = db.prepare(
      "SELECT m.id, snippet(msg_fts, 0, '<mark>', '</mark>', '…', 12) FROM msg_fts "
      "JOIN messages m ON m.rid = msg_fts.rowid WHERE msg_fts MATCH ?1 AND m.deleted=0 "
      "ORDER BY m.ts DESC LIMIT ?2");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind(1, expr));
  EXPECT_TRUE(st->bind(2, limit));
  std::vector<std::pair<std::string, std::string>> out;
  while (*st->step()) out.emplace_back(*st->text(0), *st->text(1));
  return out;
}

TEST_F(MessagingTest, SearchKeepsTheNewestRowsWithTheirOwnSnippets) {
  // Times out of step with the rowids, so that an answer in rowid order shows; two rows share
  // a time, and the limit of 2 cuts between them.
  const std::vector<std::pair<std::string, std::int64_t>> rows = {
      {"cuna uno de la lista", 50}, {"otra cuna, la segunda cuna", 10},
      {"sin la palabra", 90},       {"cunas y más cunas al final del texto largo de la tercera", 70},
      {"cuna que se borra", 80},    {"Cuna con mayúscula", 50},
  };
  std::vector<std::string> ids;
  for (const auto& [text, ts] : rows) {
    ids.push_back(peer_msg(text));
    // Overwrites ts after ingest so that time order differs from insertion order; with these
    // times, matches ordered by rowid would come out in the wrong order.
    auto st = a_->db().prepare("UPDATE messages SET ts=?1 WHERE id=?2");
    ASSERT_TRUE(st && st->bind(1, ts) && st->bind(2, ids.back()) && st->run());
  }
  // Drops "cuna que se borra" (ts 80), the newest match, so the top result must come from the live
  // rows.
  ASSERT_TRUE(client::delete_message(*a_, ids[4]));
  struct Case {
    std::string query;
    std::uint32_t limit;
    std::size_t hits;
  };
  // "cuna" hits 4 rows, the "cunas" row included, ordered 70, 50, 50, 10; "cun" with limit 2 keeps
  // ts 70 and only one of the two ts-50 rows, so tie order must match the reference.
  for (const Case& k : {Case{"cuna", 60, 4}, Case{"cun", 2, 2}, Case{"cuna lista", 60, 1},
                        Case{"palabra", 60, 1}, Case{"nada", 60, 0}}) {
    auto hits = client::search(*a_, k.query, std::string("c-general"), k.limit);
    ASSERT_TRUE(hits) << k.query;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : *hits) got.emplace_back(m.id, m.snippet.value_or("<none>"));
    EXPECT_EQ(got.size(), k.hits) << k.query;
    // fts_query turns user text into the match expression, and the reference runs that same
    // expression.
    EXPECT_EQ(got, reference_search(a_->db(), *client::fts_query(k.query), k.limit)) << k.query;
  }
}

// Up to its limit a search reads the matches straight from their ids; past it, or when a row
// does not read, it sorts them in the store. Both give the same rows, snippets and errors.
TEST_F(MessagingTest, SearchIsTheSameOnBothSidesOfItsLimit) {
  std::vector<std::string> ids;
  for (const auto& [text, ts] : std::vector<std::pair<std::string, std::int64_t>>{
           {"cuna a", 30}, {"cuna b", 20}, {"cuna c", 20}, {"cuna d", 40}, {"otra", 50}}) {
    ids.push_back(peer_msg(text));
    auto st = a_->db().prepare("UPDATE messages SET ts=?1 WHERE id=?2");
    ASSERT_TRUE(st && st->bind(1, ts) && st->bind(2, ids.back()) && st->run());
  }
  // Limits 5 and 4 cover all matches, 3 splits the ts-20 tie, 1 keeps only ts 40, and 0 must give
  // an empty list.
  for (std::uint32_t limit : {5u, 4u, 3u, 1u, 0u}) {
    auto hits = client::search(*a_, "cuna", std::nullopt, limit);
    ASSERT_TRUE(hits) << limit;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : *hits) got.emplace_back(m.id, m.snippet.value_or("<none>"));
    EXPECT_EQ(got, reference_search(a_->db(), *client::fts_query("cuna"), limit)) << limit;
  }
  // Stores a blob in the files column of one matching row, so reading that row fails.
  ASSERT_TRUE(a_->db().exec("UPDATE messages SET files=x'5b5d' WHERE id='" + ids[1] + "'"));
  for (std::uint32_t limit : {60u, 3u}) {
    auto hits = client::search(*a_, "cuna", std::nullopt, limit);
    ASSERT_FALSE(hits) << limit;
    // Both a large limit and one that still includes the damaged row fail with the same column
    // error.
    EXPECT_EQ(hits.error().display(), "columna 7 (files): se esperaba un texto") << limit;
  }
}

TEST_F(MessagingTest, EditAndDeleteFollowOwnershipAndTheAdminRight) {
  auto own = client::send_message(*a_, text_req("mine"));
  ASSERT_TRUE(own);
  const auto theirs = peer_msg("theirs");
  // Editing someone else's message and editing an unknown id give the same refusal.
  EXPECT_EQ(err(client::edit_message(*a_, theirs, "x")), "no es tuyo");
  EXPECT_EQ(err(client::edit_message(*a_, "unknown", "x")), "no es tuyo");
  // An empty edit of an own message is accepted.
  EXPECT_EQ(err(client::edit_message(*a_, *own, "")), "<ok>");
  EXPECT_EQ(err(client::delete_message(*a_, theirs)), "<ok>");  // Ana is an admin
  auto last = client::pending_own_events(*a_, 100);
  ASSERT_TRUE(last);
  // The delete event carries its target in a plain, unencrypted body.
  EXPECT_EQ(last->back().kind, EventKind::msg_delete);
  EXPECT_FALSE(last->back().enc);
  EXPECT_EQ(last->back().body.to_string(), "{\"target\":\"" + theirs + "\"}");
  ASSERT_TRUE(client::delete_message(*a_, *own));
  const auto before = pending_count();
  // After the own message is deleted, editing it is refused and queues nothing.
  EXPECT_EQ(err(client::edit_message(*a_, *own, "again")), "no es tuyo");
  EXPECT_EQ(pending_count(), before);
  // Demoting Ana to member takes away the right to delete others' messages.
  dir_.persons[0].role = model::Role::member;
  dir_.version = 2;
  ASSERT_TRUE(set_directory(*a_, anchor_.sign(dir_)));
  const auto other = peer_msg("other");
  EXPECT_EQ(err(client::delete_message(*a_, other)), "no es tuyo");
}

// The `on` of the newest own reaction event.
bool last_on(client::Client& c, const Key32& key) {
  auto own = client::pending_own_events(c, 1000);
  EXPECT_TRUE(own && !own->empty());
  const auto& ev = own->back();
  // The body is decrypted with the channel key from the store, so the store mutex is held.
  std::lock_guard lock(c.store_mutex());
  auto plain = client::decrypt_body(c.db(), ev.channel, ev.enc);
  EXPECT_TRUE(plain && *plain);
  auto r = model::ReactionContent::from_slice(**plain);
  EXPECT_TRUE(r);
  (void)key;
  // Returns the `on` flag of the newest own pending event, which must be a reaction.
  return r->on;
}

TEST_F(MessagingTest, ReactionsToggleThroughTheAnchorAndLongEmojiToo) {
  const auto id = peer_msg("hola");
  std::string long_emoji;
  // 17 copies of a four-byte sequence, 68 bytes in all.
  for (int i = 0; i < 17; ++i) long_emoji += "\xf0\x9f\x98\x80";
  for (const std::string& emoji : {std::string("\xf0\x9f\x91\x8d"), long_emoji}) {
    // Each react call flips the state: on, off, on; echo_own after each makes the next toggle read
    // the ingested state.
    for (bool want : {true, false, true}) {
      ASSERT_TRUE(client::react(*a_, id, emoji));
      EXPECT_EQ(last_on(*a_, general_), want);
      echo_own();
    }
  }
  // After the loops Ana's person id appears in the stored reactions.
  EXPECT_EQ(query("SELECT reactions FROM messages WHERE id='" + id + "'").find("p-ana") !=
                std::string::npos,
            true);
  // Damaged reactions JSON does not block reacting; the next toggle then comes out as on.
  exec("UPDATE messages SET reactions='{damaged' WHERE id='" + id + "'");
  ASSERT_TRUE(client::react(*a_, id, "\xf0\x9f\x91\x8d"));
  EXPECT_TRUE(last_on(*a_, general_));
  // Reacting to an unknown message id fails with "sin fila".
  EXPECT_EQ(err(client::react(*a_, "unknown", "x")), "sin fila");
}

TEST_F(MessagingTest, SummariesCountSortAndSkip) {
  create("c-beta", "public", {}, "beta");
  create("c-Alpha", "public", {}, "Alpha");
  create("c-alpha", "public", {}, "alpha");
  create("c-gone", "public", {}, "gone");
  create("c-hid", "public", {}, "hid");
  create("c-arch", "private", {"p-ana"}, "arch");
  create("c-theirs", "private", {"p-eva"}, "theirs");
  // c-hid is hidden, c-gone gets deleted and c-theirs leaves Ana out; none of these three appear
  // in the summaries.
  exec("UPDATE channels SET hidden=1 WHERE id='c-hid'");
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({b_.sign("c-gone", EventKind::channel_update,
                                                                 *json::Value::from_str(R"({"deleted":true})"))}),
                                    true));
  // The archived channel stays listed, marked as archived and locked.
  ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({b_.sign("c-arch", EventKind::channel_update,
                                                                 *json::Value::from_str(R"({"archived":true})"))}),
                                    true));
  const auto dm = channel::dm_id("p-ana", "p-eva");
  create(dm, "dm", {"p-ana", "p-eva"}, "Eva");
  ASSERT_TRUE(put_key(*a_, dm, 0, general_));
  // The dm reuses general_ because peer_msg always seals with it.
  for (int i = 0; i < 3; ++i) peer_msg("dm " + std::to_string(i), dm);
  // last_read 10; others numbered 8, 11, 12 (12 deleted), own 13, imported 14: one unread.
  exec("UPDATE channels SET last_read=10 WHERE id='c-general'");
  for (auto [n, mine, deleted, imp] : {std::tuple{8, 0, 0, 0}, {11, 0, 0, 0}, {12, 0, 1, 0},
                                       {13, 1, 0, 0}, {14, 0, 0, 1}}) {
    // Rows written straight into messages, bypassing ingest: n 8 is at or below last_read 10, 12
    // is deleted, 13 is Ana's own and 14 is imported, so only 11 counts as unread.
    exec("INSERT INTO messages(id, channel, person, author, ts, n, seq, text, mine, deleted, imp) "
         "VALUES('x" + std::to_string(n) + "','c-general','p-eva','k',5," + std::to_string(n) + "," +
         std::to_string(n) + ",'t'," + std::to_string(mine) + "," + std::to_string(deleted) + "," +
         (imp ? "'{}'" : "NULL") + ")");
  }
  auto list = client::channel_summaries(*a_);
  ASSERT_TRUE(list) << list.error().display();
  std::vector<std::string> names;
  for (const auto& s : *list) names.push_back(s.name);
  // Names are ordered ignoring case, with "Alpha" before "alpha"; the dm is listed by its name
  // "Eva".
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "arch", "beta", "c-general", "Eva"}));
  for (const auto& s : *list) {
    if (s.id == "c-general") {
      EXPECT_EQ(s.unread, 1u);
      EXPECT_FALSE(s.locked);
    } else if (s.id == dm) {
      EXPECT_EQ(s.unread, 3u);
      // Every unread dm message counts as a mention: 3 of 3.
      EXPECT_EQ(s.mentions, 3u);
      EXPECT_EQ(s.dm_with, "p-eva");
      // A dm reports ai_mode none even though create wrote "all".
      EXPECT_EQ(s.ai_mode, model::AiMode::none);
    } else if (s.id == "c-arch") {
      EXPECT_TRUE(s.archived);
      EXPECT_TRUE(s.locked);
      // With no messages, the archived channel's last_ts falls back to its created time.
      EXPECT_EQ(s.last_ts, s.created);
    }
  }
}

TEST_F(MessagingTest, MarkReadTellsTheAnchorAndNeverMovesBack) {
  auto queue = std::make_shared<client::SessionQueue>();
  // A live session with no connection but a queue, so outgoing messages can be read back from it.
  a_->session.exchange(client::LiveSession{nullptr, queue});
  for (int i = 0; i < 3; ++i) peer_msg("m");
  const auto newest = query("SELECT MAX(n) FROM messages WHERE channel='c-general'");
  // last_read is set ahead of the messages, so marking read must not lower it.
  exec("UPDATE channels SET last_read=55 WHERE id='c-general'");
  auto rx = client::subscribe(*a_);
  ASSERT_TRUE(client::mark_read(*a_, "c-general"));
  EXPECT_EQ(query("SELECT last_read FROM channels WHERE id='c-general'"), "55\n");
  auto sent = queue->try_receive();
  ASSERT_TRUE(sent);
  auto* read = std::get_if<wire::ClientMsg::Read>(&sent->op);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->channel, "c-general");
  // The anchor still gets a Read up to the channel's newest number, taken from MAX(n).
  EXPECT_EQ(std::to_string(read->upto) + "\n", newest);
  auto note = rx.try_receive();
  // A "channels" UI event is sent to subscribers.
  ASSERT_TRUE(note && note->index() == 0);
  EXPECT_EQ(client::ui_event_type(std::get<0>(*note)), "channels");

  create("c-empty", "public", {});
  ASSERT_TRUE(client::mark_read(*a_, "c-empty"));
  // Marking an empty channel read sends nothing to the anchor but still notifies the UI.
  EXPECT_FALSE(queue->try_receive());
  bool channels_note = false;
  while (auto r = rx.try_receive()) {
    if (r->index() == 0 && client::ui_event_type(std::get<0>(*r)) == "channels") channels_note = true;
  }
  EXPECT_TRUE(channels_note);
  client::send_typing(*a_, "c-general");
  ASSERT_TRUE(queue->try_receive());
  a_->session.exchange(std::nullopt);
  // With the session cleared, typing is dropped without error.
  client::send_typing(*a_, "c-general");  // offline: nothing, no error
}

TEST_F(MessagingTest, ChannelOperationsNeedTheAnchorAndCleanNames) {
  // Channel operations are refused while offline.
  EXPECT_EQ(err(client::leave_channel(*a_, "c-general")), "offline");
  EXPECT_EQ(err(client::add_members(*a_, "c-general", {})), "offline");
  go_online({});
  EXPECT_EQ(err(client::leave_channel(*a_, "c-general")), "anchor_old");
  go_online();
  model::ChannelUpdate u;
  // Names are trimmed, leading '#' characters are removed and inner runs of spaces collapse: "
  // ##dos   palabras  " becomes "dos palabras".
  u.name = "  ##dos   palabras  ";
  ASSERT_TRUE(client::update_channel(*a_, "c-general", u));
  echo_own();
  EXPECT_EQ(query("SELECT json_extract(json, '$.name') FROM channels WHERE id='c-general'"),
            "dos palabras\n");
  u.name = "###";
  // A name made only of '#' becomes empty and is refused.
  EXPECT_EQ(err(client::update_channel(*a_, "c-general", u)), "channel_name_empty");
  u.name = std::string(81, 'x');
  // 80 characters is the most accepted; 81 is refused.
  EXPECT_EQ(err(client::update_channel(*a_, "c-general", u)), "channel_name_long");
  u.name = std::string(80, 'x');
  EXPECT_EQ(err(client::update_channel(*a_, "c-general", u)), "<ok>");
  const auto before = pending_count();
  // One unknown id refuses the whole add and queues nothing.
  EXPECT_EQ(err(client::add_members(*a_, "c-general", {"p-eva", "p-nobody"})), "unknown_person");
  EXPECT_EQ(pending_count(), before);
  ASSERT_TRUE(client::leave_channel(*a_, "c-general"));
  auto own = client::pending_own_events(*a_, 100);
  // Leaving is sent as a member update that removes Ana's own person id.
  EXPECT_EQ(own->back().body.to_string(), R"({"add":[],"remove":["p-ana"]})");
}

TEST_F(MessagingTest, AdmissionCodesComeInOrder) {
  DeviceFixture gone("p-old"), bot("p-bot"), stranger("p-zoe"), revoked("p-eva"), orphan("p-x");
  dir_.persons.push_back(person("p-old", "Old", model::Role::member));
  dir_.persons.back().active = false;
  dir_.persons.push_back(person("p-bot", "Bot", model::Role::ia));
  dir_.persons.push_back(person("p-zoe", "Zoe", model::Role::member));
  for (auto* d : {&gone, &bot, &stranger, &revoked, &orphan})
    dir_.devices.push_back(device(d->device_key(), d->box_public_hex(), d->person()));
  dir_.devices[5].revoked = true;
  dir_.version = 2;
  ASSERT_TRUE(set_directory(*a_, anchor_.sign(dir_)));
  create("c-priv", "private", {"p-ana", "p-eva", "p-bot"});
  struct Case {
    std::string channel, key, want;
  };
  // A device key that is in no directory entry.
  const std::string no_device(64, 'f');
  for (const auto& c : std::vector<Case>{
           {"c-priv", no_device, "not_in_space"},
           {"c-priv", revoked.device_key(), "revoked"},
           {"c-priv", orphan.device_key(), "not_in_space"},
           {"c-priv", gone.device_key(), "revoked"},
           {"c-priv", bot.device_key(), "ai_not_allowed"},
           {"c-priv", a_->device_key(), "self"},
           {"c-none", b_.device_key(), "unknown_channel"},
           {"c-priv", stranger.device_key(), "not_member"},
           {"c-general", stranger.device_key(), "<ok>"},
           {"c-priv", b_.device_key(), "<ok>"}}) {
    EXPECT_EQ(err(client::check_channel_peer(*a_, c.channel, c.key)), c.want) << c.channel << " " << c.key;
  }
  // With the flag set to true the bot is admitted and its person is returned.
  EXPECT_EQ(client::check_channel_peer(*a_, "c-priv", bot.device_key(), true)->id, "p-bot");
  // Eva's device is listed twice to show that the peer list removes duplicates.
  dir_.devices.push_back(device(b_.device_key(), b_.box_public_hex(), "p-eva"));  // listed twice
  dir_.version = 3;
  ASSERT_TRUE(set_directory(*a_, anchor_.sign(dir_)));
  auto keys = client::channel_peer_devices(*a_, "c-general");
  ASSERT_TRUE(keys);
  std::vector<std::string> want{b_.device_key(), stranger.device_key()};
  std::sort(want.begin(), want.end());
  // Peers for c-general are the active human devices other than Ana's own, sorted and each listed
  // once; revoked, inactive, orphan and ia devices are left out.
  EXPECT_EQ(*keys, want);
  a_->directory.exchange(nullptr);
  // Without a directory both calls fail with "sin directorio".
  EXPECT_EQ(err(client::check_channel_peer(*a_, "c-priv", b_.device_key())), "sin directorio");
  EXPECT_EQ(err(client::channel_peer_devices(*a_, "c-priv")), "sin directorio");
}

// The devices of every key.share among the own pending events after `from`.
std::vector<std::pair<std::string, std::vector<std::string>>> shares(client::Client& c,
                                                                      std::size_t from) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  auto own = client::pending_own_events(c, 1000);
  for (std::size_t i = from; i < own->size(); ++i) {
    const auto& ev = (*own)[i];
    if (ev.kind != EventKind::key_share) continue;
    auto share = model::KeyShare::from_value(ev.body);
    std::vector<std::string> devices;
    for (const auto& [k, v] : share->keys) {
      // Each sealed key, as stored in the event, is 139 characters long.
      EXPECT_EQ(v.size(), 139u);
      devices.push_back(k);
    }
    // Each entry pairs the channel with the device keys the event seals to.
    out.emplace_back(ev.channel, devices);
  }
  return out;
}

TEST_F(MessagingTest, KeysReachEveryActiveMemberDeviceOnce) {
  DeviceFixture eva2("p-eva"), gone("p-old");
  dir_.persons.push_back(person("p-old", "Old", model::Role::member));
  // p-old is inactive, so his device gets no key even though he is a member of c-one.
  dir_.persons.back().active = false;
  dir_.devices.push_back(device(gone.device_key(), gone.box_public_hex(), "p-old"));
  dir_.version = 2;
  ASSERT_TRUE(set_directory(*a_, anchor_.sign(dir_)));
  create("c-one", "private", {"p-ana", "p-eva", "p-old"});
  create("c-two", "private", {"p-ana", "p-eva"});
  // c-theirs leaves Ana out, so its key is not passed on even though she holds it.
  create("c-theirs", "private", {"p-eva"});
  const Key32 one = random_key();
  for (const char* ch : {"c-one", "c-two", "c-theirs"}) ASSERT_TRUE(put_key(*a_, ch, 0, one));
  std::size_t seen = pending_count();
  ASSERT_TRUE(client::share_channel_keys(*a_));
  using Shares = std::vector<std::pair<std::string, std::vector<std::string>>>;
  const std::vector<std::string> eva{b_.device_key()};
  // c-general's key goes to every active person's device too.
  auto first = shares(*a_, seen);
  std::sort(first.begin(), first.end());
  // One share per channel Ana belongs to, c-general included, each sealed only to Eva's device.
  EXPECT_EQ(first, (Shares{{"c-general", eva}, {"c-one", eva}, {"c-two", eva}}));
  {
    auto own = client::pending_own_events(*a_, 1000);
    const auto& ev = own->back();
    auto share = model::KeyShare::from_value(ev.body);
    // The newest event's single key opens with `b`'s box secret, bound to the context "vokra
    // key|<channel>|0" that names the channel and key index.
    auto opened = crypto::sealed_box_open(b_box_, client::decode_base64(share->keys.begin()->second).value(),
                                          base::as_bytes("vokra key|" + ev.channel + "|0"));
    ASSERT_TRUE(opened) << opened.error().display();
  }
  seen = pending_count();
  ASSERT_TRUE(client::share_channel_keys(*a_));
  // A second run adds nothing, because every recipient already holds the newest key.
  EXPECT_EQ(pending_count(), seen);
  dir_.devices.push_back(device(eva2.device_key(), eva2.box_public_hex(), "p-eva"));
  // A device whose box key is not valid hex is skipped without failing the run.
  dir_.devices.push_back(device(std::string(64, 'e'), "not hex", "p-eva"));
  dir_.version = 3;
  ASSERT_TRUE(set_directory(*a_, anchor_.sign(dir_)));
  ASSERT_TRUE(client::share_channel_keys(*a_));
  auto second = shares(*a_, seen);
  std::sort(second.begin(), second.end());
  const std::vector<std::string> only{eva2.device_key()};
  // Only the new device eva2 receives keys, for the same three channels.
  EXPECT_EQ(second, (Shares{{"c-general", only}, {"c-one", only}, {"c-two", only}}));
  a_->directory.exchange(nullptr);
  seen = pending_count();
  ASSERT_TRUE(client::share_channel_keys(*a_));
  // Without a directory the call succeeds and queues nothing.
  EXPECT_EQ(pending_count(), seen);
}

}  // namespace
