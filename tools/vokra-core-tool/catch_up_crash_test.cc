// A second device catches up on a busy channel whose key reached it only after part of the
// history: its `vokra-core-tool sync` is killed with SIGKILL at random moments, and after every
// kill its store must be sound and hold nothing the sender lacks; one completed sync at the end
// must show every message. VOKRA_CRASH_LONG=1 runs the long form (200 kills, 20,000 messages).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/ids.h"
#include "core/client/events/append.h"
#include "core/client/messaging/send.h"
#include "core/client/session/testing/anchor_harness.h"
#include "core/client/testing/fixtures.h"
#include "core/model/channel.h"

namespace {

using namespace client::testing;
namespace fs = std::filesystem;

// Every text carries this word, so that the full-text index can be counted against the rows.
constexpr std::string_view kWord = "marca";

struct Plan {
  int before_share = 1000;  // messages the new device will hold waiting for the key
  int after_share = 1000;   // half before the kills start, half sent while they go on
  int kills = 12;
};

Plan plan() {
  const char* v = std::getenv("VOKRA_CRASH_LONG");
  if (v && std::string_view(v) == "1") return {10000, 10000, 200};
  return {};
}

// id -> text of a channel's messages, from `sqlite`'s "id|text" lines.
std::map<std::string, std::string> rows_of(const std::string& lines) {
  std::map<std::string, std::string> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const auto bar = line.find('|');
    if (bar != std::string::npos) out.emplace(line.substr(0, bar), line.substr(bar + 1));
  }
  return out;
}

// When a run of the tool is killed: `at` after its start, or, with `after_change`, that long
// after `observe` first reads something else than it did at the start (`at` then bounds it).
struct KillAt {
  std::chrono::milliseconds at;
  std::optional<std::chrono::milliseconds> after_change;
};

// `vokra-core-tool sync` on `data`, killed as `when` says unless it ended first; true when it
// ended by itself with 0.
bool sync_killed(const fs::path& data, KillAt when, const std::function<std::string()>& observe,
                 bool& killed) {
  const std::string tool = (bin_dir() / "vokra-core-tool").string();
  const std::string start = when.after_change ? observe() : std::string();
  std::fflush(nullptr);  // the child would write out what this process buffered
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VOKRA_DATA", data.c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    std::freopen((data.parent_path() / "sync-stderr.txt").c_str(), "w", stderr);
    ::execl(tool.c_str(), tool.c_str(), "sync", "--timeout", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto until = std::chrono::steady_clock::now() + when.at;
  bool changed = false;
  int status = 0;
  killed = false;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    if (when.after_change && !changed && observe() != start) {
      changed = true;
      until = std::min(until, now + *when.after_change);
    }
    std::this_thread::sleep_for(when.after_change && !changed ? 20ms : 2ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  killed = WIFSIGNALED(status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class CatchUpCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_folder("catch-up-crash");
    data_ = root_ / "b";
    ::setenv("VOKRA_DATA", (root_ / "a").c_str(), 1);
    anchor_ = std::make_unique<AnchorProcess>();
    ASSERT_TRUE(anchor_->ok());
    a_ = enroll(*anchor_, root_ / "a" / "space", "Ana", "admin");
    ASSERT_TRUE(a_.client);
    start_session(rt_, a_.client);
    ASSERT_TRUE(eventually(
        [&] { return client::connection_state(*a_.client) == client::ConnectionState::online; },
        15s));
    model::ChannelState ch;
    ch.id = base::new_id();
    ch.name = "obra";
    ch.created_by = a_.person;
    ch.created = base::now_ms();
    channel_ = ch.id;
    auto body = json::Value::from_str(ch.serialize());
    ASSERT_TRUE(body);
    ASSERT_TRUE(put_key(*a_.client, ch.id, 0, random_key()));
    ASSERT_TRUE(client::append_event(*a_.client, ch.id, model::EventKind::channel_create, *body,
                                     std::nullopt));
  }

  void TearDown() override {
    if (a_.client) stop_client(rt_, *a_.client);
    anchor_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void send(int count) {
    for (int i = 0; i < count; ++i, ++sent_) {
      client::SendRequest req;
      req.channel = channel_;
      req.text = "mensaje " + std::to_string(sent_) + " " + std::string(kWord);
      auto r = client::send_message(*a_.client, req);
      ASSERT_TRUE(r) << r.error().display();
    }
    a_.client->push_wake.notify();
  }

  // Every own event of A is at the anchor.
  bool a_pushed() {
    a_.client->push_wake.notify();
    auto p = client::pending_own_events(*a_.client, 1);
    return p && p->empty();
  }

  // B, a new member whose key share A sends once it sees B in the directory.
  void enroll_b() {
    auto b = enroll_in_data(*anchor_, data_, "Bea", "member");
    ASSERT_TRUE(b.client);
    b_key_ = b.key;
    store_ = b.folder / "vokra.db";
    b.client.reset();
    ASSERT_TRUE(eventually(
        [&] {
          return query_rows(*a_.client, "SELECT count(*) FROM shared WHERE channel='" + channel_ +
                                            "' AND device='" + b_key_ + "'") == "1\n" &&
                 a_pushed();
        },
        30s));
  }

  std::map<std::string, std::string> a_rows() {
    std::lock_guard lock(a_.client->store_mutex());
    std::map<std::string, std::string> out;
    auto st = a_.client->db().prepare("SELECT id, text FROM messages WHERE channel=?");
    EXPECT_TRUE(st && st->bind(1, channel_));
    while (st && st->step().value_or(false)) out.emplace(st->text(0).value(), st->text(1).value());
    return out;
  }

  std::map<std::string, std::string> b_rows() {
    return rows_of(sqlite(store_, "SELECT id, text FROM messages WHERE channel='" + channel_ + "'"));
  }

  // The store is sound, its index matches its rows, and it holds nothing A lacks.
  void check_b(const std::map<std::string, std::string>& a, std::size_t& count, int kill) {
    SCOPED_TRACE("after kill " + std::to_string(kill));
    EXPECT_EQ(sqlite(store_, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqlite(store_, "INSERT INTO msg_fts(msg_fts) VALUES('integrity-check')", true), "");
    EXPECT_EQ(sqlite(store_, "SELECT count(*) FROM msg_fts WHERE msg_fts MATCH '" +
                                 std::string(kWord) + "'"),
              sqlite(store_, "SELECT count(*) FROM messages WHERE text LIKE '%" + std::string(kWord) +
                                 "%'"));
    const auto b = b_rows();
    EXPECT_GE(b.size(), count);
    count = b.size();
    for (const auto& [id, text] : b) {
      auto it = a.find(id);
      ASSERT_NE(it, a.end()) << "B holds a message A lacks: " << id;
      EXPECT_EQ(it->second, text);
    }
  }

  fs::path root_, data_, store_;
  std::unique_ptr<AnchorProcess> anchor_;
  Runtime rt_;
  Enrolled a_;
  std::string channel_, b_key_;
  int sent_ = 0;
};

TEST_F(CatchUpCrash, SyncsKilledAtRandomMomentsLoseNoMessage) {
  const Plan p = plan();
  send(p.before_share);
  ASSERT_TRUE(eventually([&] { return a_pushed(); }, 120s));
  enroll_b();
  send(p.after_share / 2);

  std::mt19937 rng(std::random_device{}());
  // Kills fall uniformly within `span`, which grows while kills land before the tool stored
  // anything (its start-up takes seconds under the sanitizers), so that they spread over the
  // work and not over the start-up alone.
  int span = 3000;
  const int later = p.after_share - p.after_share / 2;
  const int first_later = sent_;
  std::size_t count = 0;
  int kills = 0, finished = 0, idle = 0, waiting = 0;
  auto progress = [&] {
    return sqlite(store_, "SELECT count(*), sum(processed) FROM events") + "|" +
           sqlite(store_, "SELECT count(*) FROM messages");
  };
  // Runs go on until that many kills landed: a run that ends by itself first shortens the
  // span, as one with nothing left to fetch ends within seconds.
  for (int i = 0; kills < p.kills && i < 4 * p.kills; ++i) {
    // The rest of A's messages arrive while B is being killed, a burst before each run, spread
    // over the kills still to land: runs that end by themselves would otherwise use them up
    // early and leave the last kills to syncs with nothing to fetch.
    if (const int left = later - (sent_ - first_later); left > 0)
      send((left + p.kills - kills - 1) / (p.kills - kills));
    const std::string before = progress();
    bool killed = false;
    // Every other run is killed at a random moment of the work itself: after its first
    // commit, within what a batch and the retries after it take.
    KillAt when{std::chrono::milliseconds(std::uniform_int_distribution<int>(0, span)(rng)),
                std::nullopt};
    if (i % 2 == 1)
      when = {60s, std::chrono::milliseconds(
                       std::uniform_int_distribution<int>(0, std::min(span, 4000))(rng))};
    if (sync_killed(data_, when, progress, killed)) {
      ++finished;
      span = std::max(span * 2 / 3, 500);
    }
    if (killed) ++kills;
    if (killed && i % 2 == 0 && progress() == before) {
      ++idle;
      span = std::min(span * 3 / 2, 12000);
    }
    if (sqlite(store_, "SELECT count(*) FROM events WHERE processed=2") != "0") ++waiting;
    ASSERT_TRUE(eventually([&] { return a_pushed(); }, 60s));
    check_b(a_rows(), count, i);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(kills, p.kills);
  send(p.before_share + p.after_share - sent_);
  ASSERT_TRUE(eventually([&] { return a_pushed(); }, 60s));
  auto last = run_tool(data_, "sync --timeout 60");
  ASSERT_EQ(last.code, 0) << last.err;
  const auto a = a_rows();
  const auto b = b_rows();
  std::printf("kills=%d (%d before any progress, %d leaving messages waiting) completed=%d "
              "messages=%zu span=%d ms\n",
              kills, idle, waiting, finished, a.size(), span);
  ASSERT_EQ(a.size(), static_cast<std::size_t>(p.before_share + p.after_share));
  EXPECT_EQ(sqlite(store_, "SELECT count(*) = count(DISTINCT id) FROM messages"), "1");
  EXPECT_EQ(b.size(), a.size());
  EXPECT_TRUE(b == a);
  check_b(a, count, p.kills);
}

// A kill right after the key share's batch committed its key row leaves the earlier messages
// waiting with the cursor already past them. The store is put in that state by hand, from a
// completed catch-up; the next sync must show them again.
TEST_F(CatchUpCrash, MessagesLeftWaitingByAKillAfterTheKeyRowAreShownByTheNextSync) {
  send(20);
  ASSERT_TRUE(eventually([&] { return a_pushed(); }, 60s));
  enroll_b();
  send(5);
  ASSERT_TRUE(eventually([&] { return a_pushed(); }, 60s));
  auto first = run_tool(data_, "sync --timeout 60");
  ASSERT_EQ(first.code, 0) << first.err;
  const auto a = a_rows();
  ASSERT_EQ(b_rows(), a);

  const std::string share_n = sqlite(
      store_, "SELECT min(n) FROM events WHERE kind='key.share' AND channel='" + channel_ + "'");
  ASSERT_FALSE(share_n.empty());
  const std::string before = "channel='" + channel_ + "' AND n<" + share_n;
  ASSERT_EQ(sqlite(store_,
                   "BEGIN; INSERT INTO msg_fts(msg_fts, rowid, text) SELECT 'delete', rid, text "
                   "FROM messages WHERE " + before + "; DELETE FROM messages WHERE " + before +
                   "; UPDATE events SET processed=2 WHERE kind='msg' AND " + before +
                   "; COMMIT",
                   true),
            "");
  ASSERT_EQ(b_rows().size(), 5u);
  ASSERT_EQ(sqlite(store_, "SELECT count(*) FROM events WHERE processed=2"), "20");

  auto again = run_tool(data_, "sync --timeout 60");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(b_rows(), a);
  EXPECT_EQ(sqlite(store_, "SELECT count(*) FROM events WHERE processed=2"), "0");
  std::size_t count = 0;
  check_b(a, count, 0);
}

}  // namespace
