// Fetching attachments on a real space folder, with the anchor's end of each blob stream played
// over an in-memory duplex by a script that reads the real request frame and answers it.
#include "core/client/actions/fetch_attachment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json/value.h"
#include "core/client/client.h"
#include "core/client/codec.h"
#include "core/client/messaging/blob_crypto.h"
#include "core/client/session_queue.h"
#include "core/client/testing/fixtures.h"
#include "core/wire/frame.h"
#include "core/wire/memory_stream.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace client::testing;

enum class Script { ok, corrupt, extra_byte, silent, err, oversized };

// Prefixes body with its length as a 4-byte big-endian integer, the framing that read_frame_body
// reads back. For example, a 300-byte body gets the prefix 00 00 01 2C.
std::string frame(const std::string& body) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = char(n >> 24), out[1] = char(n >> 16), out[2] = char(n >> 8), out[3] = char(n);
  return out + body;
}
// Views the string's bytes in place, so the string must still be alive when the span is read. Each
// call site passes a temporary that lasts to the end of its full expression.
std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Holds the duplex for as long as either half is in use.
struct Half final : wire::SendStream, wire::RecvStream {
  std::shared_ptr<wire::MemoryDuplex> d;
  bool send_side;
  Half(std::shared_ptr<wire::MemoryDuplex> d, bool send_side) : d(std::move(d)), send_side(send_side) {}
  // Writes go to the duplex's a_send end and reads come from its a_recv end. serve talks through
  // the matching b_ ends.
  asio::awaitable<base::Result<void>> write_all(std::span<const std::byte> b) override {
    return d->a_send().write_all(b);
  }
  asio::awaitable<base::Result<void>> finish() override { return d->a_send().finish(); }
  void reset(std::uint64_t code) override { d->a_send().reset(code); }
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::byte> b) override {
    return d->a_recv().read_some(b);
  }
};

// Plays the anchor as both the session's connection and its blob-stream source. Every
// open_blob_stream makes a fresh duplex with its own serve, so each fetch that reaches the network
// adds exactly one request.
class ScriptedAnchor final : public client::Connection, public client::BlobStreamSource {
 public:
  explicit ScriptedAnchor(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void close(std::uint64_t, std::string_view) override {}

  // serve is spawned before the halves are returned. It first waits for the request frame, so it
  // answers only after the client writes.
  asio::awaitable<base::Result<client::BlobStream>> open_blob_stream() override {
    auto d = std::make_shared<wire::MemoryDuplex>(ex_);
    asio::co_spawn(ex_, serve(d), asio::detached);
    co_return client::BlobStream{std::make_unique<Half>(d, true), std::make_unique<Half>(d, false)};
  }

  // The answer for every stream opened from now on. The tests change it between fetches.
  Script script = Script::ok;
  // Sealed bytes by blob id, as add_blob filed them. Also the bytes TEST OwnCopyIsUsedOffline
  // writes to outblobs.
  std::map<std::string, base::Bytes> blobs;
  // Counts requests that arrived, whatever was then answered. The failure cases expect 0 when the
  // fetch must stop before opening a stream.
  int gets = 0;
  std::vector<std::string> requests;

 private:
  // Reads one request frame and gives up silently on a failed or empty read. Otherwise it records
  // the text and answers per script: an ok frame carrying the announced size, then the raw blob
  // bytes, then finish so the client sees the end of the stream.
  asio::awaitable<void> serve(std::shared_ptr<wire::MemoryDuplex> d) {
    auto body = co_await wire::read_frame_body(d->b_recv());
    if (!body || !*body) co_return;
    const std::string text(body->value().begin(), body->value().end());
    requests.push_back(text);
    ++gets;
    auto req = json::Value::from_str(text);
    const std::string id = req ? std::string(req->find("id")->as_string()) : "";
    auto& out = d->b_send();
    if (script == Script::silent) {
      (void)co_await out.finish();
      co_return;
    }
    if (script == Script::err) {
      (void)co_await out.write_all(bytes_of(frame(R"({"op":"err","message":"prueba"})")));
      (void)co_await out.finish();
      co_return;
    }
    std::string blob(blobs[id].begin(), blobs[id].end());
    // Flipping one bit keeps the length but changes the digest, so only the check against the id
    // can catch it.
    if (script == Script::corrupt) blob[0] ^= 1;
    // oversized announces 2^40 bytes, far beyond what the FileRef's size allows. extra_byte
    // announces the true size and then sends one byte past it.
    const std::uint64_t announced = script == Script::oversized ? (1ull << 40) : blob.size();
    if (script == Script::extra_byte || script == Script::oversized) blob.push_back('\0');
    (void)co_await out.write_all(
        bytes_of(frame(R"({"op":"ok","size":)" + std::to_string(announced) + "}")));
    (void)co_await out.write_all(bytes_of(blob));
    (void)co_await out.finish();
  }
  asio::any_io_executor ex_;
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary root, with space s1 opened beneath it.
    char tmpl[] = "/tmp/vokra-fetch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto c = client::open({root_ / "spaces" / "s1", "host", "linux", "Vokra test"});
    ASSERT_TRUE(c) << c.error().display();
    c_ = *c;
    anchor_ = std::make_shared<ScriptedAnchor>(io_.get_executor());
    // 2*1048576+17 bytes seal into three chunks: two full ones and one of 17 bytes. The pattern
    // i*131+7 (mod 256) makes a shifted or swapped chunk show up in the content.
    plain_.resize(2 * 1048576 + 17);
    for (std::size_t i = 0; i < plain_.size(); ++i) plain_[i] = std::uint8_t(i * 131 + 7);
    // The ':' and '?' in this name are what the first test expects to find replaced by '_'.
    file_ = add_blob(plain_, "informe: final?.pdf");
  }
  void TearDown() override {
    // The client is dropped before its folder is deleted.
    c_.reset();
    fs::remove_all(root_);
  }

  // Seals plain under a fresh random key and files the sealed bytes with the anchor under their
  // id. Returns the FileRef another member would send: id, name, plaintext size and the base64
  // key.
  model::FileRef add_blob(const base::Bytes& plain, std::string name) {
    const Key32 key = random_key();
    auto sealed = client::encrypt_blob(key, plain);
    EXPECT_TRUE(sealed);
    anchor_->blobs[sealed->id] = sealed->bytes;
    model::FileRef f;
    f.blob = sealed->id;
    f.name = std::move(name);
    f.size = plain.size();
    f.key = client::encode_base64(key);
    return f;
  }
  // Installs a live session over the scripted anchor. Exchanging std::nullopt instead takes the
  // client offline.
  void go_online() { c_->session.exchange(client::LiveSession{anchor_, client::new_session_sender()}); }

  std::vector<base::Result<fs::path>> fetch_all(std::vector<model::FileRef> files) {
    // Each slot starts as a "not run" failure, so a fetch that never completes shows up as an
    // error.
    std::vector<base::Result<fs::path>> out(files.size(), base::fail(base::Error("not run")));
    for (std::size_t i = 0; i < files.size(); ++i) {
      // All fetches are spawned before the context runs, so they overlap. The handler rethrows any
      // exception from a coroutine.
      asio::co_spawn(io_, client::fetch_attachment(c_, files[i]),
                     [&out, i](std::exception_ptr e, base::Result<fs::path> r) {
                       if (e) std::rethrow_exception(e);
                       out[i] = std::move(r);
                     });
    }
    // run has already returned on an earlier call, and a stopped context runs nothing until it is
    // restarted.
    io_.restart();
    io_.run();
    return out;
  }
  base::Result<fs::path> fetch(model::FileRef f) { return std::move(fetch_all({std::move(f)})[0]); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path files_dir() const { return c_->folder() / "files"; }

  fs::path root_;
  asio::io_context io_;
  std::shared_ptr<client::Client> c_;
  std::shared_ptr<ScriptedAnchor> anchor_;
  base::Bytes plain_;
  model::FileRef file_;
};

TEST_F(FetchTest, DownloadsChecksWritesAndReusesTheCopy) {
  go_online();
  auto r = fetch(file_);
  ASSERT_TRUE(r) << r.error().display();
  // The blob id names the folder and the unsafe characters of the name are replaced.
  EXPECT_EQ(*r, files_dir() / file_.blob / "informe_ final_.pdf");
  EXPECT_EQ(slurp(*r), std::string(plain_.begin(), plain_.end()));
  EXPECT_FALSE(fs::exists(r->parent_path() / ".part"));
  // Exactly one request, with this JSON text and field order.
  EXPECT_EQ(anchor_->requests, (std::vector<std::string>{R"({"op":"get","id":")" + file_.blob + "\"}"}));

  // The copy is returned again without the network, whatever the key now says.
  c_->session.exchange(std::nullopt);
  // Offline and with a key that is not base64, the call still succeeds. So an existing copy is
  // found before the key is decoded or a session is needed.
  auto bad_key = file_;
  bad_key.key = "???";
  auto again = fetch(bad_key);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(anchor_->gets, 1);
}

// Three overlapping fetches, one with an extra '=' on its key, end on one path with a single get.
// The calls take turns, and the later ones find the first one's file.
TEST_F(FetchTest, ConcurrentFetchesOfOneAttachmentSendOneGet) {
  go_online();
  auto padded = file_;
  padded.key += "=";  // trailing padding reads the same
  auto rs = fetch_all({file_, padded, file_});
  for (auto& r : rs) ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rs[0].value(), rs[1].value());
  EXPECT_EQ(anchor_->gets, 1);
  EXPECT_EQ(slurp(*rs[2]), std::string(plain_.begin(), plain_.end()));
}

TEST_F(FetchTest, OwnCopyIsUsedOffline) {
  // This device's own sealed copy in outblobs. No session is installed, so the fetch must decrypt
  // from it, and gets stays 0.
  fs::create_directories(c_->folder() / "outblobs");
  {
    std::ofstream out(c_->folder() / "outblobs" / file_.blob, std::ios::binary);
    const auto& b = anchor_->blobs[file_.blob];
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  auto r = fetch(file_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(slurp(*r), std::string(plain_.begin(), plain_.end()));
  EXPECT_EQ(anchor_->gets, 0);
}

TEST_F(FetchTest, FailuresLeaveNothingBehind) {
  // A sentinel beside the space folder, where outblobs/../../sentinel points.
  const fs::path sentinel = c_->folder().parent_path() / "sentinel";
  { std::ofstream(sentinel) << "secreto"; }
  // Each case edits a copy of file_. After each failure, files/ must be empty and the sentinel
  // unchanged. Its folder must still hold just two entries, the space folder and the sentinel.
  struct Case {
    const char* what;
    Script script;
    std::function<void(model::FileRef&)> edit;
    bool online;
    std::string error;  // empty: any error
    // Requests expected at the anchor. The cases with 0 must fail on the FileRef alone.
    int gets;
  };
  // 31 bytes is valid base64 but one byte short of a 32-byte key, hence "llave".
  auto key31 = [](model::FileRef& f) { f.key = client::encode_base64(base::Bytes(31, 1)); };
  const std::vector<Case> cases = {
      {"corrupt blob", Script::corrupt, nullptr, true, "adjunto dañado", 1},
      {"one byte more than announced", Script::extra_byte, nullptr, true, "", 1},
      {"more than the file's size allows", Script::oversized, nullptr, true, "adjunto dañado", 1},
      {"silent anchor", Script::silent, nullptr, true, "sin respuesta", 1},
      {"anchor error", Script::err, nullptr, true, "prueba", 1},
      {"no session", Script::ok, nullptr, false, "offline", 0},
      {"31-byte key", Script::ok, key31, true, "llave", 0},
      {"key not base64", Script::ok, [](model::FileRef& f) { f.key = "a*b"; }, true, "base64", 0},
      {"climbing blob id", Script::ok, [](model::FileRef& f) { f.blob = "../../sentinel"; }, true,
       "adjunto dañado", 0},
      {"upper-case blob id", Script::ok,
       [](model::FileRef& f) {
         for (auto& ch : f.blob) ch = char(std::toupper(ch));
       },
       true, "adjunto dañado", 0},
      {"huge size", Script::ok, [](model::FileRef& f) { f.size = 1ull << 40; }, true,
       "adjunto demasiado grande", 0},
      {"size differs", Script::ok, [](model::FileRef& f) { f.size -= 1; }, true, "", 1},
  };
  for (const auto& c : cases) {
    // The counter and the script are reset per case, and go_online replaces the session each time.
    anchor_->gets = 0;
    anchor_->script = c.script;
    if (c.online) {
      go_online();
    } else {
      c_->session.exchange(std::nullopt);
    }
    auto f = file_;
    if (c.edit) c.edit(f);
    auto r = fetch(f);
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
    EXPECT_EQ(anchor_->gets, c.gets) << c.what;
    EXPECT_TRUE(fs::is_empty(files_dir())) << c.what;
    EXPECT_EQ(slurp(sentinel), "secreto") << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(sentinel.parent_path()), {}), 2) << c.what;
  }
}

// A zero-byte plaintext with an empty name is written under the name "fichero" as a zero-length
// file.
TEST_F(FetchTest, EmptyAttachment) {
  go_online();
  auto empty = add_blob({}, "");
  auto r = fetch(empty);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->filename(), "fichero");
  EXPECT_EQ(fs::file_size(*r), 0u);
}

}  // namespace
