// Received files, links for own devices and channel creation against a real test-anchor child
// over loopback QUIC, with devices enrolled by the anchor and, where a command line is what
// users run, vokra-core-tool on a data folder of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto/blake3.h"
#include "base/encoding.h"
#include "core/channel/names.h"
#include "core/client/actions/device_links.h"
#include "core/client/actions/fetch_attachment.h"
#include "core/client/messaging/create_channel.h"
#include "core/client/messaging/send.h"
#include "core/client/meta.h"
#include "core/client/session/session.h"
#include "core/client/session/testing/anchor_harness.h"
#include "core/client/session_queue.h"
#include "core/client/testing/fixtures.h"
#include "core/directory/lookup.h"
#include "core/invite_link/invite_link.h"
#include "core/store/rows.h"

namespace client {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace client::testing;

// rc stays -1 when popen fails or the tool does not exit normally. out holds its stdout and stderr
// together.
struct ToolRun {
  int rc = -1;
  std::string out;
};

class LiveActionsTest : public ::testing::Test {
 protected:
  // The tool and this process must share the folder of the key-file protection.
  void SetUp() override { ::setenv("VOKRA_DATA", data.c_str(), 1); }
  // Stops only the clients still listed in started_, before deleting the root their folders live
  // in.
  void TearDown() override {
    for (auto& c : started_) stop_client(rt, *c);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void start(const std::shared_ptr<Client>& c) {
    started_.push_back(c);
    start_session(rt, c);
  }
  void stop(const std::shared_ptr<Client>& c) {
    stop_client(rt, *c);
    // Removing the client from started_ keeps TearDown from stopping it a second time.
    std::erase(started_, c);
  }
  static bool online(Client& c) { return connection_state(c) == ConnectionState::online; }

  // The error text of a result; a success reads "(no error)" and fails the comparison.
  template <class T>
  static std::string error_of(const base::Result<T>& r) {
    return r ? "(no error)" : r.error().display();
  }

  // Asks the anchor for its invitations and waits for the answer. The anchor answers the
  // control stream in order, so every reply it sent before, such as the code for an invitation
  // whose request a newer one replaced, has reached the client by then and cannot complete a
  // later request.
  static void settle_control_stream(Client& c) {
    // The promise is shared so the reply handler can fulfil it wherever it runs. The test thread
    // waits on it for at most 15 s.
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    c.invites_reply.exchange(
        ReplySender([answered](base::Result<std::string>) { answered->set_value(); }));
    auto sender = session_sender(c);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(try_send(*sender, wire::ClientMsg(wire::ClientMsg::InvitesList{})));
    ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  }

  // Bounded as the application's own callers bound these calls, so that a stall fails the
  // test rather than hanging it.
  template <class T>
  static asio::awaitable<base::Result<T>> bounded(asio::awaitable<base::Result<T>> a) {
    using namespace asio::experimental::awaitable_operators;
    // The call and the timer race. The operator|| cancels whichever loses, and index 1 means the
    // timer won.
    asio::steady_timer limit(co_await asio::this_coro::executor, 120s);
    auto r = co_await (std::move(a) || limit.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return base::fail(base::Error("no result within 120 s"));
    co_return std::move(std::get<0>(r));
  }
  template <class T>
  base::Result<T> run(asio::awaitable<base::Result<T>> a) {
    // The call runs on rt.io while the test thread blocks on the future.
    return asio::co_spawn(rt.io, bounded(std::move(a)), asio::use_future).get();
  }

  // Runs vokra-core-tool through the shell with VOKRA_DATA set to data, and stderr merged into
  // stdout.
  ToolRun tool(const fs::path& data, const std::string& args) {
    const std::string cmd = "VOKRA_DATA='" + data.string() + "' '" +
                            (bin_dir() / "vokra-core-tool").string() + "' " + args + " 2>&1";
    ToolRun r;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
      const int status = ::pclose(p);
      r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
  }
  static std::size_t gets(AnchorProcess& anchor) {
    std::size_t n = 0;
    // Each blob event whose op is get counts once, so this is the number of fetches that reached
    // the anchor.
    for (auto& j : anchor.events("blob")) n += j.value("op", "") == "get";
    return n;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are initialised in declaration order, so root exists as a path before data is formed
  // from it.
  fs::path root = temp_folder("live-actions");
  fs::path data = root / "data";
  ClientLog log;
  Runtime rt;

 private:
  std::vector<std::shared_ptr<Client>> started_;
};

TEST_F(LiveActionsTest, FetchingAFileSentByAnotherDevice) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  auto a = enroll(anchor, root / "a", "ana", "admin");
  const fs::path data_b = data;
  auto b = enroll_in_data(anchor, data_b, "bea");
  auto c = enroll(anchor, root / "c", "cai");
  ASSERT_TRUE(a.client && b.client && c.client);
  const auto key = random_key();
  // All three devices hold the same key for channel "obra" at epoch 1, so B and C can open what A
  // sends.
  for (auto* d : {&a, &b, &c}) ASSERT_TRUE(put_key(*d->client, "obra", 1, key));

  // 5 MiB is exactly five full 1048576-byte chunks.
  std::string original(5 * 1024 * 1024, '\0');
  for (auto& ch : original) ch = char(std::rand());
  start(a.client);
  start(b.client);
  start(c.client);
  ASSERT_TRUE(eventually([&] { return online(*a.client) && online(*b.client) && online(*c.client); }, 20s));
  SendRequest req;
  req.channel = "obra";
  req.text = "el plano";
  req.files.push_back({"plano.bin", base::Bytes(original.begin(), original.end())});
  auto msg = send_message(*a.client, req);
  ASSERT_TRUE(msg) << msg.error().display();
  const auto b_db = b.folder / "vokra.db";
  ASSERT_TRUE(eventually([&] { return sqlite(b_db, "SELECT count(*) FROM messages WHERE id='" + *msg + "'") == "1"; }, 30s));
  ASSERT_TRUE(eventually([&] { return sqlite(c.folder / "vokra.db", "SELECT count(*) FROM messages WHERE id='" + *msg + "'") == "1"; }, 30s));
  auto files = model::FileRef::read_list(sqlite(b_db, "SELECT files FROM messages WHERE id='" + *msg + "'"));
  ASSERT_TRUE(files && files->size() == 1);
  const auto blob = (*files)[0].blob;
  // Waits until the anchor has stored the blob, so a fetch cannot arrive before the put.
  ASSERT_FALSE(anchor.wait_for([&](const Json& j) {
                         return j.value("ev", "") == "blob" && j.value("op", "") == "put" &&
                                j.value("result", "") == "ok";
                       },
                       30s)
                   .is_null());
  // B is stopped so the tool has its data folder alone.
  stop(b.client);
  b.client.reset();

  // B's command line, twice: the second run finds the copy and asks for nothing.
  auto first = tool(data_b, "fetch --space " + anchor.space() + " --message " + *msg);
  // The tool prints the copy's path, which slurp then reads.
  ASSERT_EQ(first.rc, 0) << first.out;
  EXPECT_EQ(slurp(first.out), original);
  EXPECT_FALSE(fs::exists(fs::path(first.out).parent_path() / ".part"));
  // The blob the anchor keeps hashes with BLAKE3 to its own id in hex, the check fetch_attachment
  // makes before decrypting.
  crypto::Blake3 h;
  h.update(slurp(anchor.state() / "blobs" / blob));
  EXPECT_EQ(base::hex_encode(h.finalize()), blob);
  EXPECT_EQ(gets(anchor), 1u);
  auto second = tool(data_b, "fetch --space " + anchor.space() + " --message " + *msg);
  EXPECT_EQ(second.rc, 0) << second.out;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(gets(anchor), 1u);

  // A fresh device fetching twice at once asks once.
  auto f1 = asio::co_spawn(rt.io, bounded(fetch_attachment(c.client, (*files)[0])), asio::use_future);
  auto f2 = asio::co_spawn(rt.io, bounded(fetch_attachment(c.client, (*files)[0])), asio::use_future);
  auto r1 = f1.get(), r2 = f2.get();
  ASSERT_TRUE(r1 && r2) << (r1 ? r2.error().display() : r1.error().display());
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(gets(anchor), 2u);

  // The anchor's faults, each on a device that has no copy yet.
  struct Case {
    const char* fault;
    std::string error;  // empty: any error
  };
  const Case cases[] = {{"blob-corrupt", "adjunto dañado"},
                        {"blob-extra-byte", ""},
                        {"blob-silent", "sin respuesta"},
                        {"blob-err", "prueba"}};
  // C's copy is removed so every fault case has to reach the anchor. Each fault is switched on
  // only for its own fetch.
  fs::remove_all(c.folder / "files" / blob);
  for (const auto& k : cases) {
    ASSERT_TRUE(anchor.command({{"cmd", "fault"}, {"name", k.fault}, {"on", true}}).value("ok", false));
    auto r = run(fetch_attachment(c.client, (*files)[0]));
    ASSERT_FALSE(r) << k.fault;
    if (!k.error.empty()) {
      EXPECT_EQ(r.error().message(), k.error) << k.fault;
    }
    EXPECT_FALSE(fs::exists(c.folder / "files" / blob)) << k.fault;
    ASSERT_TRUE(anchor.command({{"cmd", "fault"}, {"name", k.fault}, {"on", false}}).value("ok", false));
  }
}

TEST_F(LiveActionsTest, LinksForOwnDevices) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  const fs::path data_m = data;
  auto m = enroll_in_data(anchor, data_m, "  Marta  ");
  ASSERT_TRUE(m.client);
  m.client.reset();
  auto out = tool(data_m, "device-link --space " + anchor.space());
  ASSERT_EQ(out.rc, 0) << out.out;
  // The link must begin with the join prefix; rfind at position 0 tests exactly that.
  ASSERT_EQ(out.out.rfind("vokra://join#", 0), 0u) << out.out;
  auto link = invite_link::parse_invite(out.out);
  ASSERT_TRUE(link) << out.out;
  // The surrounding spaces of "  Marta  " must not reach the link.
  EXPECT_EQ(link->p, "Marta");
  auto state = anchor.command({{"cmd", "state"}});
  bool open = false;
  for (auto& i : state["invites"]) open |= i.value("code", "") == link->c;
  EXPECT_TRUE(open) << state.dump();

  auto member = enroll(anchor, root / "m2", "Mia");
  ASSERT_TRUE(member.client);
  start(member.client);
  ASSERT_TRUE(eventually([&] { return online(*member.client); }, 15s));
  // Two at once: the later request takes the reply over.
  auto first = asio::co_spawn(rt.io, device_links(member.client, 60), asio::use_future);
  auto second = asio::co_spawn(rt.io, device_links(member.client, 60), asio::use_future);
  auto r1 = first.get(), r2 = second.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().display(), "offline");
  ASSERT_TRUE(r2) << r2.error().display();
  // Drains any reply still owed to the replaced request, so it cannot complete one of the fault
  // calls below.
  settle_control_stream(*member.client);

  ASSERT_TRUE(anchor.command({{"cmd", "fault"}, {"name", "invite-error"}, {"on", true}}).value("ok", false));
  EXPECT_EQ(error_of(run(device_links(member.client, 60))), "invitaciones cerradas");
  ASSERT_TRUE(anchor.command({{"cmd", "fault"}, {"name", "invite-error"}, {"on", false}}).value("ok", false));
  ASSERT_TRUE(anchor.command({{"cmd", "fault"}, {"name", "invite-silent"}, {"on", true}}).value("ok", false));
  const auto begin = std::chrono::steady_clock::now();
  // With the anchor silent, the call ends on the client's own timeout, no sooner than 8 s after it
  // began.
  EXPECT_EQ(error_of(run(device_links(member.client, 60))), "timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 8s);
}

TEST_F(LiveActionsTest, OldAnchorWithoutPersonsGivesLinksToAdminsOnly) {
  // The caps list lacks persons. The member is refused with "anchor_old_persons", while the admin
  // still gets links.
  AnchorProcess anchor({"--caps", "avatars,endpoints"});
  ASSERT_TRUE(anchor.ok());
  auto admin = enroll(anchor, root / "a", "Ana", "admin");
  auto member = enroll(anchor, root / "m", "Mia");
  ASSERT_TRUE(admin.client && member.client);
  start(admin.client);
  start(member.client);
  ASSERT_TRUE(eventually([&] { return online(*admin.client) && online(*member.client); }, 15s));
  EXPECT_EQ(error_of(run(device_links(member.client, 60))), "anchor_old_persons");
  auto r = run(device_links(admin.client, 60));
  EXPECT_TRUE(r) << r.error().display();
}

// The key.share bodies A pushed for `channel`: device key -> copy.
std::map<std::string, std::string> shared_copies(Client& c, const std::string& channel) {
  std::map<std::string, std::string> out;
  // The store is read under its mutex. A later key.share for the same device key overwrites an
  // earlier one in the map.
  std::lock_guard lock(c.store_mutex());
  auto st = c.db().prepare("SELECT raw FROM events WHERE channel=? AND kind='key.share'");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind(1, channel));
  while (*st->step()) {
    auto raw = json::Value::from_str(*st->text(0));
    auto share = model::KeyShare::from_value(*raw->find("body"));
    for (auto& [k, v] : share->keys) out[k] = v;
  }
  return out;
}

TEST_F(LiveActionsTest, DefaultChannelDirectConversationsAndRemovedPersons) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  auto a = enroll(anchor, root / "a", "Ana", "admin");
  auto b = enroll(anchor, root / "b", "Bea");
  auto z = enroll(anchor, root / "z", "Zoe");
  ASSERT_TRUE(a.client && b.client && z.client);
  // Z is revoked before any client starts, so A must leave it out of general's copies.
  ASSERT_TRUE(anchor.command({{"cmd", "revoke"}, {"key", z.key}}).value("ok", false));

  start(b.client);
  ASSERT_TRUE(eventually([&] { return online(*b.client); }, 15s));
  start(a.client);
  // A, the admin, creates general once it starts. The test waits for the meta flag that marks this
  // done.
  ASSERT_TRUE(eventually([&] { return meta(*a.client, kMetaGeneralDone) == "1"; }, 20s));
  const auto general = sqlite(a.folder / "vokra.db",
                              "SELECT id FROM channels WHERE json_extract(json,'$.name')='general'");
  // The channel id read back from A's store is 16 characters long.
  ASSERT_EQ(general.size(), 16u);
  auto copies = shared_copies(*a.client, general);
  std::set<std::string> holders;
  for (auto& [k, v] : copies) holders.insert(k);
  EXPECT_EQ(holders, (std::set<std::string>{a.key, b.key}));
  const auto key_sql = "SELECT key FROM keys WHERE channel='" + general + "' AND epoch=0";
  // B ends up with the same epoch-0 key as A.
  EXPECT_TRUE(eventually([&] { return sqlite(b.folder / "vokra.db", key_sql) == sqlite(a.folder / "vokra.db", key_sql); }, 15s));
  // The member's device never creates one.
  auto creates_by = [&](const std::string& key) {
    std::set<int> conns;
    for (auto& j : anchor.events("conn"))
      if (j.value("key", "") == key) conns.insert(j.value("conn", 0));
    std::size_t n = 0;
    for (auto& j : anchor.events("recv")) {
      if (conns.contains(j.value("conn", 0)) && j.value("op", "") == "push" &&
          j.value("raw", "").find("channel.create") != std::string::npos)
        ++n;
    }
    return n;
  };
  EXPECT_EQ(creates_by(b.key), 0u);
  const auto pushes = creates_by(a.key);
  EXPECT_GE(pushes, 1u);

  // A restart pushes nothing new.
  stop(a.client);
  // Reopening from the same folder must not repeat the creation. After a second online, the push
  // count is unchanged.
  auto again = open({a.folder, "Ana", "linux", "Vokra test"});
  ASSERT_TRUE(again);
  a.client = *again;
  start(a.client);
  ASSERT_TRUE(eventually([&] { return online(*a.client); }, 15s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(creates_by(a.key), pushes);

  // Both sides of a direct conversation land on one id; the second side appends nothing.
  auto dm = run(create_channel(a.client, {model::ChannelType::dm, "", "", {b.person}}));
  ASSERT_TRUE(dm) << dm.error().display();
  EXPECT_EQ(*dm, channel::dm_id(a.person, b.person));
  ASSERT_TRUE(eventually([&] { return sqlite(b.folder / "vokra.db", "SELECT count(*) FROM channels WHERE id='" + *dm + "'") == "1"; }, 15s));
  const auto b_events = sqlite(b.folder / "vokra.db", "SELECT count(*) FROM events");
  auto back = run(create_channel(b.client, {model::ChannelType::dm, "", "", {a.person}}));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, *dm);
  EXPECT_EQ(sqlite(b.folder / "vokra.db", "SELECT count(*) FROM events"), b_events);

  // A person made inactive keeps a place in the member list but gets no copy.
  ASSERT_TRUE(anchor.command({{"cmd", "deactivate"}, {"person", b.person}}).value("ok", false));
  ASSERT_TRUE(eventually([&] {
    auto d = directory(*a.client);
    auto p = d ? directory::find_person(*d, b.person) : std::nullopt;
    return p && !p->active;
  }, 15s));
  auto priv = run(create_channel(a.client, {model::ChannelType::private_, "obra", "", {b.person}}));
  ASSERT_TRUE(priv) << priv.error().display();
  EXPECT_EQ(shared_copies(*a.client, *priv).count(b.key), 0u);
  EXPECT_EQ(shared_copies(*a.client, *priv).count(a.key), 1u);
}

}  // namespace
}  // namespace client
