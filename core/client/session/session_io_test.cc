// The session's reader and writer against a scripted anchor end over an in-memory duplex, with
// a real store: device `a` ("p-ana") is the one under test, `b` ("p-eva") another member.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/clock.h"
#include "base/log.h"
#include "core/client/events/append.h"
#include "core/client/events/ingest.h"
#include "core/client/messaging/send.h"
#include "core/client/meta.h"
#include "core/client/session/reader.h"
#include "core/client/session/writer.h"
#include "core/client/session_queue.h"
#include "core/client/testing/fixtures.h"
#include "core/model/content.h"
#include "core/model/event_sign.h"
#include "core/wire/frame.h"
#include "core/wire/memory_stream.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace client::testing;
using model::EventKind;

// The JSON body of a frame, with its 4-byte length.
std::string frame(const std::string& body) {
  // Builds one frame as the reader expects it: the body's length as 4 big-endian bytes, then the
  // body. For example, a 300-byte body gets the prefix 0x00 0x00 0x01 0x2C.
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

// Writes the bytes but does not finish the stream, so the far end keeps waiting for more frames.
// The ingest-error test needs this, because there the anchor must stay silent but open.
asio::awaitable<void> send_raw(wire::SendStream& out, std::string bytes) {
  auto ok = co_await out.write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
  EXPECT_TRUE(ok);
}

// Writes the whole script and then ends the stream, so the reader meets a clean end of stream
// after the last frame. The result of finish is not checked.
asio::awaitable<void> send_script(wire::SendStream& out, std::string bytes) {
  co_await send_raw(out, std::move(bytes));
  (void)co_await out.finish();
}

// Waits on the executor of the calling coroutine, so the pause runs on `io_` between the other
// tasks there.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// The next ClientMsg the device wrote, or none at the end.
asio::awaitable<std::optional<wire::ClientMsg>> next_msg(wire::RecvStream& in) {
  // Both a read error and a missing body mean the device's side has ended. A frame that does not
  // parse as a ClientMsg fails the test and also ends the loop of the caller.
  auto body = co_await wire::read_frame_body(in);
  if (!body || !*body) co_return std::nullopt;
  auto msg = wire::ClientMsg::from_str(
      std::string_view(reinterpret_cast<const char*>((*body)->data()), (*body)->size()));
  EXPECT_TRUE(msg) << msg.error().display();
  if (!msg) co_return std::nullopt;
  co_return std::move(*msg);
}

// Records the client module's log lines while alive.
class LogCapture {
 public:
  // Keeps the last 256 formatted lines. The pattern gives the level name, a space and the message,
  // such as "warning ancla: nadie espera". Each stored line ends in a newline, which is why `has`
  // compares against `line + "\n"`.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    logger_ = base::log::get("vokra_core::client");
    // Adds the sink to the shared client logger. The destructor removes the last sink, so captures
    // that overlap must be destroyed in reverse order of creation.
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { logger_->sinks().pop_back(); }
  bool has(const std::string& line) const {
    for (const auto& l : sink_->last_formatted())
      if (l == line + "\n") return true;
    return false;
  }
  // Unlike `has`, this matches part of a line. Tests use it for messages that end in text they do
  // not control.
  bool any_containing(const std::string& part) const {
    for (const auto& l : sink_->last_formatted())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

class SessionIoTest : public ::testing::Test {
 protected:
  // Makes a fresh temporary root and points VOKRA_DATA into it. Then it opens device `a` and joins
  // space s1 under a directory signed by the fake anchor. That directory lists both persons and
  // both devices, so events signed by `b_` are accepted. It also stores one shared key at index 0
  // for both channels and creates the channels from `b_`.
  void SetUp() override {
    char tmpl[] = "/tmp/vokra-session-io-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VOKRA_DATA", (root_ / "data").c_str(), 1);
    auto c = client::open({root_ / "a", "host", "linux", "Vokra test"});
    ASSERT_TRUE(c) << c.error().display();
    a_ = *c;
    model::Directory dir;
    dir.space = "s1";
    dir.version = 1;
    dir.persons = {person("p-ana", "Ana", model::Role::admin),
                   person("p-eva", "Eva", model::Role::member)};
    dir.devices = {device(a_->device_key(), base::hex_encode(a_->keys().box_public), "p-ana"),
                   device(b_.device_key(), b_.box_public_hex(), "p-eva")};
    // The directory has to carry the anchor's signature, or the join fails and every later test
    // step has no space to work in.
    ASSERT_TRUE(join(*a_, anchor_.space_info("s1", "Acme"), "p-ana", anchor_.sign(dir)));
    general_ = random_key();
    ASSERT_TRUE(put_key(*a_, "c-general", 0, general_));
    create_channel("c-general");
    create_channel("c-random");
    ASSERT_TRUE(put_key(*a_, "c-random", 0, general_));
  }
  void TearDown() override {
    a_.reset();
    fs::remove_all(root_);
  }

  // The channel is created by the other member's device. The fake anchor numbers the event, and it
  // is ingested as if it came from the anchor. The channel's id doubles as its name.
  void create_channel(const std::string& id) {
    auto body = json::Value::from_str(
        R"({"ai_mode":"all","created":1000,"kind":"public","members":[],"name":")" + id +
        R"(","topic":""})");
    ASSERT_TRUE(body);
    auto ev = b_.sign(id, EventKind::channel_create, *body);
    ASSERT_TRUE(client::ingest_events(*a_, anchor_.number({ev}), true));
  }

  // Sends through the real send path, which stores the event as pending for the writer. On failure
  // it records a test failure and returns an empty id.
  std::string send(const std::string& text, const std::string& channel = "c-general",
                   std::vector<client::Attachment> files = {}) {
    client::SendRequest r;
    r.channel = channel;
    r.text = text;
    r.files = std::move(files);
    auto id = client::send_message(*a_, r);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }

  // A message of `b` as the anchor stores it, in JSON.
  std::string peer_stored(const std::string& text, std::uint64_t* n = nullptr) {
    // Builds a message of `b` encrypted under the general key, index 0, and numbers it through the
    // fake anchor. The caller gets the serialized numbered event and, if asked, its number.
    model::MsgContent m;
    m.text = text;
    auto batch = anchor_.number({b_.msg("c-general", general_, 0, m.serialize())});
    if (n) *n = batch[0].n;
    return json::serialize(batch[0]);
  }

  std::string query(const std::string& sql) { return query_rows(*a_, sql); }

  // Runs the reader over `script`: the frames the anchor sends, then the end of its stream.
  base::Result<void> read_script(const std::string& script) {
    // The anchor side writes the script and ends its stream, while the reader consumes the device
    // side. `restart` is needed because a fixture may call this more than once, and after an
    // earlier `run` the context counts as stopped. The completion handler rethrows, so an
    // exception inside the reader escapes from `io_.run` rather than being lost. If no result
    // arrived, the test fails and an empty success is returned.
    wire::MemoryDuplex duplex(io_.get_executor());
    asio::co_spawn(io_, send_script(duplex.b_send(), script), asio::detached);
    std::optional<base::Result<void>> result;
    asio::co_spawn(io_, client::run_reader(duplex.a_recv(), a_, out_, pending_, flag_),
                   [&](std::exception_ptr e, base::Result<void> r) {
                     if (e) std::rethrow_exception(e);
                     result.emplace(std::move(r));
                   });
    io_.restart();
    io_.run();
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : base::Result<void>{};
  }

  // The acknowledgements the reader queued since the last call.
  std::vector<std::uint64_t> acks() {
    // Empties the outgoing queue but keeps only the Ack cursors. Any other queued message is
    // dropped without being checked.
    std::vector<std::uint64_t> out;
    while (auto m = out_->try_receive())
      if (auto* a = std::get_if<wire::ClientMsg::Ack>(&m->op)) out.push_back(a->cursor);
    return out;
  }

  // Keeps only alternative 0 of each received item, which holds the UI events. Anything else in
  // the variant is discarded.
  std::vector<client::UiEvent> drain(base::sync::Receiver<client::UiEvent>& rx) {
    std::vector<client::UiEvent> out;
    while (auto e = rx.try_receive())
      if (auto* v = std::get_if<0>(&*e)) out.push_back(std::move(*v));
    return out;
  }

  fs::path root_;
  std::shared_ptr<client::Client> a_;
  DeviceFixture b_{"p-eva"};
  FakeAnchor anchor_;
  Key32 general_{};
  asio::io_context io_;
  client::SessionSender out_ = client::new_session_sender();
  // Starts true. The reader clears it at the first caught_up of a connection, as the cursor test
  // checks.
  bool pending_ = true;
  std::shared_ptr<client::PushFlag> flag_ = client::new_push_flag();
};

// One push_ack covers five cases. `m1` is accepted with n=5. `m2` has both an n and an error; it
// is accepted with n=7 and no error stored. `m3` has only an error, so it gets state 3 with the
// text kept. `m4` has neither, so it gets state 3 with an empty error. An unknown id changes
// nothing. Only rows without an import mark take an ordering key from n: n=5 gives
// 1000000000000005, while `m2` keeps ord 42.
TEST_F(SessionIoTest, PushAckMarksAcceptedAndRejectedEventsAndWakesTheWriter) {
  const auto m1 = send("uno");
  const auto m2 = send("dos");
  const auto m3 = send("tres");
  const auto m4 = send("cuatro", "c-random");
  {
    // An imported message keeps its own ordering key.
    std::lock_guard lock(a_->store_mutex());
    ASSERT_TRUE(a_->db().exec("UPDATE messages SET imp='x', ord=42 WHERE id='" + m2 + "'"));
  }
  // The flag is raised and the writer's wake is drained first. Afterwards, a cleared flag and a
  // pending wake can only come from the reader's handling of the ack.
  flag_->exchange(true);
  while (a_->push_wake.try_wait()) {
  }
  auto rx = client::subscribe(*a_);
  LogCapture log;
  auto r = read_script(frame(R"({"op":"push_ack","results":[)"
                             R"({"id":")" + m1 + R"(","n":5},)"
                             R"({"id":")" + m2 + R"(","n":7,"error":"ignorado"},)"
                             R"({"id":")" + m3 + R"(","error":"rechazado por prueba"},)"
                             R"({"id":")" + m4 + R"("},)"
                             R"({"id":"no-such-event","n":9}]})"));
  ASSERT_TRUE(r) << r.error().display();

  EXPECT_EQ(query("SELECT state, n, error FROM events WHERE id IN ('" + m1 + "','" + m2 + "','" +
                  m3 + "','" + m4 + "') ORDER BY seq"),
            "1|5|\n1|7|\n3||rechazado por prueba\n3||\n");
  EXPECT_EQ(query("SELECT n, ord FROM messages WHERE id IN ('" + m1 + "','" + m2 +
                  "') ORDER BY n"),
            "5|1000000000000005\n7|42\n");
  // The rejection text is logged in Option form: "Some(...)" when the anchor gave an error, and
  // "None" when it gave neither a number nor an error.
  EXPECT_TRUE(log.has("warning el ancla rechazó " + m3 + ": Some(\"rechazado por prueba\")"));
  EXPECT_TRUE(log.has("warning el ancla rechazó " + m4 + ": None"));
  std::vector<std::string> changed;
  for (const auto& e : drain(rx))
    if (auto* c = std::get_if<client::ui::Changed>(&e)) changed.push_back(c->channel);
  std::sort(changed.begin(), changed.end());
  // Each channel with an affected message yields one Changed event. Here that is `c-general` for
  // m1–m3 and `c-random` for m4.
  EXPECT_EQ(changed, (std::vector<std::string>{"c-general", "c-random"}));
  EXPECT_FALSE(flag_->get());
  EXPECT_TRUE(a_->push_wake.try_wait());

  // An empty result list still clears the flag and wakes the writer.
  flag_->exchange(true);
  ASSERT_TRUE(read_script(frame(R"({"op":"push_ack","results":[]})")));
  EXPECT_FALSE(flag_->get());
  EXPECT_TRUE(a_->push_wake.try_wait());
  EXPECT_TRUE(drain(rx).empty());
}

// The trigger aborts the update of `n` on `m2`'s message row only. Even so, `m1`, which comes
// first in the ack, is left unmarked too. The whole ack is therefore applied as one unit or not at
// all.
TEST_F(SessionIoTest, PushAckThatFailsHalfwayLeavesTheEventsToPushAgain) {
  const auto m1 = send("uno");
  const auto m2 = send("dos");
  {
    std::lock_guard lock(a_->store_mutex());
    ASSERT_TRUE(a_->db().exec("CREATE TRIGGER fail_ack BEFORE UPDATE OF n ON messages WHEN NEW.id='" +
                              m2 + "' BEGIN SELECT RAISE(ABORT, 'disco lleno'); END"));
  }
  const std::string ack = frame(R"({"op":"push_ack","results":[{"id":")" + m1 +
                                R"(","n":5},{"id":")" + m2 + R"(","n":6}]})");
  auto r = read_script(ack);
  ASSERT_FALSE(r);
  // The reader ends with the store error, which ends the connection and leads to a new push on the
  // next one.
  EXPECT_EQ(r.error().kind(), base::ErrorKind::store);
  // An event marked accepted while its message row kept no number would never be pushed or
  // numbered again; both stay pending, and the next connection pushes them again.
  EXPECT_EQ(query("SELECT state, n FROM events WHERE id IN ('" + m1 + "','" + m2 + "')"),
            "0|\n0|\n");
  EXPECT_EQ(client::pending_own_events(*a_, 10)->size(), 2u);

  {
    std::lock_guard lock(a_->store_mutex());
    ASSERT_TRUE(a_->db().exec("DROP TRIGGER fail_ack"));
  }
  // Once the trigger is dropped, the same ack applies fully, and each event's number matches its
  // message row's number.
  ASSERT_TRUE(read_script(ack));
  EXPECT_EQ(query("SELECT e.state, e.n, m.n FROM events e JOIN messages m USING(id) WHERE id IN ('" +
                  m1 + "','" + m2 + "') ORDER BY e.n"),
            "1|5|5\n1|6|6\n");
}

// The frames map to acknowledgements in order. The first batch gives n1, the backfill batch gives
// none, and the empty batch gives 0. caught_up head 2 acknowledges max(n1, 2), e3 gives n3, and
// the last caught_up gives its head n3+10, which also becomes the stored cursor. The unknown op at
// the end, with its extra field, does not fail the reader.
TEST_F(SessionIoTest, EventsAndCaughtUpMoveTheCursorAndAcknowledge) {
  std::uint64_t n1 = 0, n2 = 0, n3 = 0;
  const auto e1 = peer_stored("hola", &n1);
  const auto e2 = peer_stored("backfill", &n2);
  const auto e3 = peer_stored("otra", &n3);
  auto r = read_script(frame(R"({"op":"events","events":[)" + e1 + "]}") +
                       frame(R"({"op":"events","backfill":true,"events":[)" + e2 + "]}") +
                       frame(R"({"op":"events","events":[]})") +
                       frame(R"({"op":"caught_up","head":2})") +
                       frame(R"({"op":"events","events":[)" + e3 + "]}") +
                       frame(R"({"op":"caught_up","head":)" + std::to_string(n3 + 10) + "}") +
                       frame(R"({"op":"welcome_back_later","x":1})"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(query("SELECT count(*) FROM messages WHERE person='p-eva'"), "3\n");
  // The backfill adds no acknowledgement; a caught_up below the cursor acknowledges the cursor.
  EXPECT_EQ(acks(), (std::vector<std::uint64_t>{n1, 0, std::max<std::uint64_t>(n1, 2), n3,
                                                n3 + 10}));
  EXPECT_EQ(query("SELECT v FROM meta WHERE k='cursor'"), std::to_string(n3 + 10) + "\n");
  // Both caught_up frames are counted, including the one whose head was below the cursor.
  EXPECT_EQ(a_->caught_ups.load(), 2u);
  // The default channels are asked for once per connection, at its first caught_up.
  EXPECT_FALSE(pending_);
}

// Before the caught_up the next frame is read while a batch is ingested; an ingest error still
// ends the reader at once, while the anchor keeps the stream open and sends nothing more.
TEST_F(SessionIoTest, AnIngestErrorEndsTheReaderWhileTheNextFrameIsAwaited) {
  {
    std::lock_guard lock(a_->store_mutex());
    // The trigger makes every message insert fail, so ingesting the first batch ends in the error
    // "parado".
    ASSERT_TRUE(a_->db().exec(
        "CREATE TRIGGER t BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT,'parado'); END;"));
  }
  wire::MemoryDuplex duplex(io_.get_executor());
  // The anchor sends one batch and never ends its stream, so the reader can only stop because of
  // the ingest error.
  asio::co_spawn(io_, send_raw(duplex.b_send(), frame(R"({"op":"events","events":[)" +
                                                      peer_stored("uno") + "]}")),
                 asio::detached);
  std::optional<base::Result<void>> result;
  asio::co_spawn(io_, client::run_reader(duplex.a_recv(), a_, out_, pending_, flag_),
                 [&](std::exception_ptr e, base::Result<void> r) {
                   if (e) std::rethrow_exception(e);
                   result.emplace(std::move(r));
                 });
  // The run is capped at 10 s because the open anchor stream would otherwise keep the context
  // busy. The reader must finish well before that.
  io_.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "parado");
  // A failed batch is not acknowledged, so the anchor would send it again.
  EXPECT_TRUE(acks().empty());
}

// The two receipt frames check that positions never fall. The second frame, with lower values,
// leaves 9 and 7 in place. The final empty presence clears the online set. Error, invite_code and
// rename_ai_result frames go to reply slots and produce no UI event.
TEST_F(SessionIoTest, ReceiptsPresenceTypingAndReplies) {
  auto rx = client::subscribe(*a_);
  LogCapture log;
  std::optional<base::Result<std::string>> invite;
  // The reply slot is filled before the script runs. That way the first error frame finds a
  // waiting command and is answered there rather than logged.
  a_->invite_code_reply.exchange(client::ReplySender(
      [&](base::Result<std::string> v) { invite.emplace(std::move(v)); }));
  std::optional<base::Result<std::string>> rename;
  a_->rename_ai_reply.exchange(client::ReplySender(
      [&](base::Result<std::string> v) { rename.emplace(std::move(v)); }));
  auto r = read_script(
      frame(R"({"op":"receipts","delivered":{"p-eva":9},"read":[["c-general","p-eva",7]]})") +
      frame(R"({"op":"receipts","delivered":{"p-eva":3},"read":[["c-general","p-eva",2]]})") +
      frame(R"({"op":"presence","online":["p-eva","p-ana"]})") +
      frame(R"({"op":"typing","channel":"c-general","person":"p-eva"})") +
      frame(R"({"op":"error","message":"sin permiso"})") +
      frame(R"({"op":"error","message":"nadie espera"})") +
      frame(R"({"op":"invite_code","code":"ABCD","expires":5})") +
      frame(R"({"op":"rename_ai_result","person":"ai-1","error":"nombre en uso"})") +
      frame(R"({"op":"presence","online":[]})"));
  ASSERT_TRUE(r) << r.error().display();

  // Positions only ever rise.
  EXPECT_EQ(query("SELECT person, upto FROM delivered"), "p-eva|9\n");
  EXPECT_EQ(query("SELECT channel, person, upto FROM reads"), "c-general|p-eva|7\n");
  EXPECT_TRUE(a_->online.get().empty());
  const auto events = drain(rx);
  const std::vector<client::UiEvent> want = {
      client::ui::Receipts{}, client::ui::Receipts{},
      client::ui::Presence{{"p-eva", "p-ana"}}, client::ui::Typing{"c-general", "p-eva"},
      client::ui::Presence{}};
  EXPECT_EQ(events, want);
  // The first error went to the waiting invite; the second had nobody waiting, and the later
  // invite_code found the slot empty.
  ASSERT_TRUE(invite.has_value());
  ASSERT_FALSE(*invite);
  EXPECT_EQ(invite->error().message(), "sin permiso");
  EXPECT_FALSE(log.any_containing("ancla: sin permiso"));
  EXPECT_TRUE(log.has("warning ancla: nadie espera"));
  // A rename result that carries an error reaches the waiting rename command as a failure with
  // that message.
  ASSERT_TRUE(rename.has_value());
  ASSERT_FALSE(*rename);
  EXPECT_EQ(rename->error().message(), "nombre en uso");
}

TEST_F(SessionIoTest, InviteCodeReachesTheWaitingCommand) {
  std::optional<base::Result<std::string>> invite;
  a_->invite_code_reply.exchange(client::ReplySender(
      [&](base::Result<std::string> v) { invite.emplace(std::move(v)); }));
  ASSERT_TRUE(read_script(frame(R"({"op":"invite_code","code":"ABCD","expires":5})")));
  ASSERT_TRUE(invite && *invite);
  // The code and expiry are passed on re-serialized as a JSON object, and the slot is emptied once
  // it has been answered.
  EXPECT_EQ(**invite, R"({"code":"ABCD","expires":5})");
  EXPECT_FALSE(a_->invite_code_reply.get().has_value());
}

// The expected values follow anchor minus the midpoint of send and receive time. For 1000 and 1200
// the midpoint is 1100, and 5100 − 1100 = 4000. For −3 and 0 the midpoint truncates to −1, giving
// 1. Offsets that do not fit in 64 bits give nothing.
TEST_F(SessionIoTest, ClockOffsetFromPong) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t t, anchor, now;
    std::optional<std::int64_t> want;
  } cases[] = {
      {1000, 5100, 1200, 4000},
      {-3, 0, 0, 1},               // the half of -3 rounds toward zero
      {kMax, kMax, kMax, 0},       // t + now overflows 64 bits, the offset does not
      {kMin, kMax, kMin, std::nullopt},
      {kMax, kMin, kMax, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client::clock_offset_from_pong(c.t, c.anchor, c.now), c.want)
        << c.t << " " << c.anchor << " " << c.now;

  // Through the reader: an answer out of range keeps the offset measured before.
  a_->clock_offset.exchange(77);
  ASSERT_TRUE(read_script(frame(R"({"op":"pong","t":-9223372036854775808,)"
                                R"("anchor":9223372036854775807})")));
  EXPECT_EQ(a_->clock_offset.get(), 77);
  // The pong carries the current time, and the anchor claims to be 5000 ms ahead. The measured
  // offset is about 5000, with the allowed error covering the time between this line and the
  // reader's own clock reading.
  const auto now = base::now_ms();
  ASSERT_TRUE(read_script(frame(R"({"op":"pong","t":)" + std::to_string(now) +
                                R"(,"anchor":)" + std::to_string(now + 5000) + "}")));
  EXPECT_NEAR(a_->clock_offset.get(), 5000, 1000);
}

// The endpoints frame has a signature that cannot verify. The reader only warns and goes on, so
// the typing frame after it still reaches the UI, and the endpoints frame produces no event.
TEST_F(SessionIoTest, EndpointsThatDoNotVerifyOnlyWarn) {
  LogCapture log;
  auto rx = client::subscribe(*a_);
  auto r = read_script(
      frame(R"({"op":"endpoints","endpoints":{"body":{"space":"s1","version":1,"public":[]},)"
            R"("sig":"00"}})") +
      frame(R"({"op":"typing","channel":"c-general","person":"p-eva"})"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(log.any_containing("warning direcciones del ancla rechazadas: "));
  EXPECT_EQ(drain(rx), (std::vector<client::UiEvent>{client::ui::Typing{"c-general", "p-eva"}}));
}

TEST_F(SessionIoTest, HowTheStreamEnds) {
  // An empty script is a clean end of stream, and that counts as success.
  EXPECT_TRUE(read_script(""));
  // Keeping 9 bytes leaves the 4-byte length and 5 body bytes. The stream ends inside the frame,
  // which is a read error rather than a clean end.
  auto cut = read_script(frame(R"({"op":"typing","channel":"c","person":"p"})").substr(0, 9));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "leer marco");
  // A caught_up without its head is a whole frame that fails to parse. That ends the reader with a
  // different error from a cut frame.
  auto bad = read_script(frame(R"({"op":"caught_up"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "marco no válido");
}

// --- writer ---

// Both ends of one stream: the device writes and reads through `device`, the test's anchor
// through `anchor`.
struct StreamEnds {
  // Owns both ends of one in-memory duplex. The stream wrappers and the serving coroutine share
  // it, so it lives until the last of them is gone.
  explicit StreamEnds(asio::any_io_executor ex) : duplex(ex) {}
  wire::MemoryDuplex duplex;
};

// Forwards to one end of a shared duplex. It holds the shared pointer so that the referenced end
// stays alive as long as the device holds this stream.
class Send final : public wire::SendStream {
 public:
  Send(std::shared_ptr<StreamEnds> e, wire::SendStream& s) : e_(std::move(e)), s_(s) {}
  asio::awaitable<base::Result<void>> write_all(std::span<const std::byte> b) override {
    return s_.write_all(b);
  }
  asio::awaitable<base::Result<void>> finish() override { return s_.finish(); }
  void reset(std::uint64_t code) override { s_.reset(code); }

 private:
  std::shared_ptr<StreamEnds> e_;
  wire::SendStream& s_;
};
// The reading counterpart of Send, with the same shared ownership of the duplex.
class Recv final : public wire::RecvStream {
 public:
  Recv(std::shared_ptr<StreamEnds> e, wire::RecvStream& s) : e_(std::move(e)), s_(s) {}
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::byte> b) override {
    return s_.read_some(b);
  }

 private:
  std::shared_ptr<StreamEnds> e_;
  wire::RecvStream& s_;
};

// A connection whose blob streams the test's anchor serves with `answer` (given the put
// request's JSON and the bytes): nothing means finishing without a reply.
class BlobAnchor final : public client::StreamOpener {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string&, const std::string&)>;
  // `log` is held by reference and must outlive every stream this opener hands out, because the
  // serving coroutines append to it.
  BlobAnchor(asio::any_io_executor ex, Answer answer, std::vector<std::string>& log)
      : ex_(ex), answer_(std::move(answer)), log_(log) {}

  // Each call makes a fresh duplex and starts serving its anchor side in the background. The
  // device gets the other side's send and receive ends.
  asio::awaitable<base::Result<client::BiStream>> open_bi() override {
    auto ends = std::make_shared<StreamEnds>(ex_);
    asio::co_spawn(ex_, serve(ends), asio::detached);
    client::BiStream s;
    s.send = std::make_unique<Send>(ends, ends->duplex.a_send());
    s.recv = std::make_unique<Recv>(ends, ends->duplex.a_recv());
    co_return s;
  }

 private:
  // Reads the first frame as the put request, then everything up to the end of the device's send
  // side as the blob bytes. Only after that does it log and answer. A reply is therefore sent only
  // after the device has finished its upload. When `answer_` gives nothing, the stream is finished
  // with no frame.
  asio::awaitable<void> serve(std::shared_ptr<StreamEnds> ends) {
    auto head = co_await wire::read_frame_body(ends->duplex.b_recv());
    if (!head || !*head) co_return;
    std::string req(reinterpret_cast<const char*>((*head)->data()), (*head)->size());
    std::string bytes;
    std::array<std::byte, 65536> buf{};
    for (;;) {
      auto n = co_await ends->duplex.b_recv().read_some(buf);
      if (!n || *n == 0) break;
      bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    log_.push_back("blob " + req);
    if (auto reply = answer_(req, bytes)) co_await send_raw(ends->duplex.b_send(), frame(*reply));
    (void)co_await ends->duplex.b_send().finish();
  }

  asio::any_io_executor ex_;
  Answer answer_;
  std::vector<std::string>& log_;
};

// Shares the session fixture. It adds a log of what the blob and control anchors saw, in order.
class WriterTest : public SessionIoTest {
 protected:
  // Runs the writer against `anchor` (the control stream's far end) until both finish; the
  // anchor closes the outgoing queue when it is done.
  base::Result<void> run_writer(
      BlobAnchor::Answer answer,
      std::function<asio::awaitable<void>(wire::MemoryDuplex&)> anchor) {
    wire::MemoryDuplex control(io_.get_executor());
    auto conn = std::make_shared<BlobAnchor>(io_.get_executor(), std::move(answer), log_);
    std::optional<base::Result<void>> result;
    // When the writer ends, the control stream's device side is finished. The anchor coroutine's
    // next_msg then sees the end and returns, and with both done `io_.run` returns.
    asio::co_spawn(io_, client::run_writer(flag_, a_, conn, control.a_send(), out_),
                   [&](std::exception_ptr e, base::Result<void> r) {
                     if (e) std::rethrow_exception(e);
                     result.emplace(std::move(r));
                     asio::co_spawn(io_, control.a_send().finish(), asio::detached);
                   });
    asio::co_spawn(io_, anchor(control), asio::detached);
    io_.restart();
    io_.run();
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : base::Result<void>{};
  }

  std::vector<std::string> log_;
};

// 450 pending messages go out as pushes of 200, 200 and 50. The 100 ms pause before each ack
// leaves the writer time to push early if it did not wait. The equality check catches such a push.
// After the third ack, the reader's stream is ended and the queue is closed, which ends the
// writer.
TEST_F(WriterTest, PushesInBatchesOfTwoHundredEachAfterThePreviousAck) {
  for (int i = 0; i < 450; ++i) send("m" + std::to_string(i));
  std::vector<std::size_t> batches;
  std::size_t acks_sent = 0;
  int pings = 0;
  // The reader of the device handles the anchor's push_ack, as in a live session.
  wire::MemoryDuplex back(io_.get_executor());
  asio::co_spawn(io_, client::run_reader(back.a_recv(), a_, out_, pending_, flag_),
                 asio::detached);
  auto r = run_writer(nullptr, [&](wire::MemoryDuplex& control) -> asio::awaitable<void> {
    while (auto msg = co_await next_msg(control.b_recv())) {
      if (std::holds_alternative<wire::ClientMsg::Ping>(msg->op)) ++pings;
      auto* push = std::get_if<wire::ClientMsg::Push>(&msg->op);
      if (!push) continue;
      // No second push before the first one is answered.
      EXPECT_EQ(acks_sent, batches.size());
      batches.push_back(push->events.size());
      std::string results;
      for (const auto& s : anchor_.number(push->events))
        results += std::string(results.empty() ? "" : ",") + R"({"id":")" +
                   event::compute_id(s.ev) + R"(","n":)" + std::to_string(s.n) + "}";
      co_await sleep_ms(100);
      ++acks_sent;
      co_await send_raw(back.b_send(), frame(R"({"op":"push_ack","results":[)" + results + "]}"));
      if (batches.size() == 3) {
        co_await sleep_ms(100);
        (void)co_await back.b_send().finish();
        out_->close();
      }
    }
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(batches, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_GE(pings, 1);
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE state=1 AND channel='c-general' AND "
                  "person='p-ana'"),
            "450\n");
  EXPECT_FALSE(flag_->get());
}

TEST_F(WriterTest, UploadsBlobsBeforeThePushAndGivesUpOnAVanishedFile) {
  // A 300 KiB attachment and a one-byte one. The second blob's file is deleted, so its upload
  // cannot happen.
  const std::string big(300 * 1024, 'x');
  const auto with_file = send("con adjunto", "c-general", {{"a.bin", base::Bytes(big.begin(), big.end())}});
  const auto lost = send("perdido", "c-general", {{"b.bin", base::Bytes{'b'}}});
  const auto blobs = query("SELECT id FROM blob_out ORDER BY rowid");
  // Each blob id is 64 characters and rows are separated by a newline, so the second id starts at
  // offset 65.
  const auto first = blobs.substr(0, 64), second = blobs.substr(65, 64);
  fs::remove(root_ / "a/outblobs" / second);
  const auto on_disk = [&] {
    std::ifstream f(root_ / "a/outblobs" / first, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  std::string uploaded;
  LogCapture log;
  auto r = run_writer(
      [&](const std::string&, const std::string& bytes) -> std::optional<std::string> {
        uploaded = bytes;
        // The anchor confirms with a size of 1 while receiving 300 KiB. The writer still marks the
        // blob done.
        return R"({"op":"ok","size":1})";  // a wrong size is not checked
      },
      [&](wire::MemoryDuplex& control) -> asio::awaitable<void> {
        while (auto msg = co_await next_msg(control.b_recv())) {
          if (auto* push = std::get_if<wire::ClientMsg::Push>(&msg->op)) {
            log_.push_back("push " + std::to_string(push->events.size()));
            out_->close();
          }
        }
      });
  ASSERT_TRUE(r) << r.error().display();
  // The order in the log shows that the only upload finished before the push. That push still
  // carries both events, including the one whose blob vanished.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], R"(blob {"op":"put","id":")" + first + R"(","channel":"c-general","size":)" +
                         std::to_string(on_disk.size()) + "}");
  EXPECT_EQ(log_[1], "push 2");
  EXPECT_TRUE(uploaded == on_disk);
  // done=1 marks the uploaded blob, and done=2 marks the blob given up because its file vanished.
  EXPECT_EQ(query("SELECT id, done FROM blob_out ORDER BY rowid"),
            first + "|1\n" + second + "|2\n");
  EXPECT_TRUE(log.has("warning adjunto perdido: " + second));
  (void)with_file;
  (void)lost;
}

// Three upload failures: an explicit refusal, no reply at all, and a reply that does not parse.
// Each ends the writer with its own message before any push, leaves the row owed, and closes the
// outgoing queue.
TEST_F(WriterTest, ARefusedOrUnansweredUploadEndsTheWriterAndKeepsTheRowOwed) {
  send("con adjunto", "c-general", {{"a.bin", base::Bytes{'a'}}});
  struct Case {
    std::optional<std::string> reply;
    std::string error;
  } cases[] = {
      {R"({"op":"err","message":"cuota llena"})", "el ancla rechazó el adjunto: cuota llena"},
      {std::nullopt, "blob sin respuesta"},
      {R"({"op":"maybe"})", "marco no válido"},
  };
  for (const auto& c : cases) {
    bool pushed = false;
    auto r = run_writer(
        [&](const std::string&, const std::string&) { return c.reply; },
        [&](wire::MemoryDuplex& control) -> asio::awaitable<void> {
          while (auto msg = co_await next_msg(control.b_recv()))
            if (std::holds_alternative<wire::ClientMsg::Push>(msg->op)) pushed = true;
        });
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(pushed);
    EXPECT_EQ(query("SELECT done FROM blob_out"), "0\n");
    EXPECT_TRUE(out_->closed());
    // The failed run closed the queue, so each case needs a fresh sender.
    out_ = client::new_session_sender();
  }
}

// Three messages are queued before the writer starts. With nothing pending, the writer sends them
// in order plus one ping. Closing the queue after the fourth message seen ends the writer.
TEST_F(WriterTest, SendsTheQueueInOrderPingsAtOnceAndEndsWhenTheQueueCloses) {
  out_->try_send(wire::ClientMsg(wire::ClientMsg::Ack{3}));
  out_->try_send(wire::ClientMsg(wire::ClientMsg::Read{"c-general", 4}));
  out_->try_send(wire::ClientMsg(wire::ClientMsg::Ack{5}));
  std::vector<std::string> seen;
  auto r = run_writer(nullptr, [&](wire::MemoryDuplex& control) -> asio::awaitable<void> {
    while (auto msg = co_await next_msg(control.b_recv())) {
      seen.emplace_back(msg->op_name());
      if (seen.size() == 4) out_->close();
    }
  });
  ASSERT_TRUE(r) << r.error().display();
  // Nothing pending: no push. The ping may fall anywhere among the queued messages.
  std::vector<std::string> queued;
  int pings = 0;
  // Counts pings and collects the other op names in order. The comma expression only lets both
  // branches of the conditional share a type.
  for (const auto& s : seen) (s == "ping" ? ++pings : (queued.push_back(s), 0));
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(queued, (std::vector<std::string>{"ack", "read", "ack"}));
  EXPECT_FALSE(flag_->get());
}

}  // namespace
