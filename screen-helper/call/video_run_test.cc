// The call engine's video as the application and the front-end see it: a vokra-screen child
// with the test camera on pipes, its tile socket read by a real client, its records decoded by
// ffprobe, and peer video encoded here by x264.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "base/media_header.h"
#include "screen-helper/codec/select.h"
#include "screen-helper/pipe/clock.h"
#include "screen-helper/testing/helper_process.h"
#include "screen-helper/testing/media_loop.h"
#include "screen-helper/testing/ws_client.h"

namespace call::video_run_test {
namespace {

using namespace std::chrono_literals;
using helper_testing::HelperProcess;
using helper_testing::TestRecord;
using helper_testing::WsClient;
using helper_testing::WsMessage;
using Clock = std::chrono::steady_clock;

const HelperProcess::Env kEnv = {{"VOKRA_SCREEN_VAAPI_DEVICE", "/nonexistent"}};
const std::vector<std::string> kFakeCall = {"call", "--fake", "--no-audio-device"};

std::string text_of(const TestRecord& r) { return std::string(r.payload.begin(), r.payload.end()); }

bool command(HelperProcess& h, const std::string& json) {
  return h.write_record(2, std::vector<std::uint8_t>(json.begin(), json.end()));
}

std::string ws_url(const std::string& ready_text) {
  auto v = json::Value::from_slice(std::span(
      reinterpret_cast<const std::uint8_t*>(ready_text.data()), ready_text.size()));
  if (!v || !v->find("ws")) return "";
  return std::string(v->find("ws")->as_string());
}

struct Tile {
  std::uint16_t tile = 0;
  std::uint32_t width = 0, height = 0;
};
std::optional<Tile> tile_of(const WsMessage& m) {
  if (!m.binary || m.bytes.size() < 7 || m.bytes[0] != 1) return std::nullopt;
  auto be16 = [&](std::size_t at) { return std::uint32_t{m.bytes[at]} << 8 | m.bytes[at + 1]; };
  return Tile{static_cast<std::uint16_t>(be16(1)), be16(3), be16(5)};
}

// The 48 strip cells of a test camera picture read back: the capture time in milliseconds.
std::optional<std::uint64_t> strip_ms(const WsMessage& m, std::uint32_t width) {
  auto t = tile_of(m);
  if (!t || t->tile != 0 || t->width != width || m.bytes.size() < 7 + std::size_t{width} * t->height) {
    return std::nullopt;
  }
  const std::uint32_t c = std::max<std::uint32_t>(width / 64, 4);
  std::uint64_t ms = 0;
  for (std::uint32_t k = 0; k < 48; ++k) {
    const std::size_t x = (k + 1) * c + c / 2, y = c + c / 2;
    ms = ms << 1 | (m.bytes[7 + y * width + x] > 128 ? 1 : 0);
  }
  return ms;
}

// The engine's output on one side, sorted out as it comes.
struct Engine {
  HelperProcess h{kFakeCall, kEnv};
  std::string url;
  std::vector<base::MediaHeader> video;
  std::vector<std::vector<std::uint8_t>> units;
  std::vector<std::string> events;

  Engine() {
    auto ready = h.read_record(8000ms);
    if (ready) url = ws_url(text_of(*ready));
  }
  // Reads records for `d`.
  void pump(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      auto r = h.read_record(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!r) break;
      if (r->kind == 1) {
        auto header = base::read_media_header(r->payload);
        ASSERT_TRUE(header);
        video.push_back(*header);
        units.emplace_back(r->payload.begin() + base::kMediaHeaderSize, r->payload.end());
      } else if (r->kind == 2) {
        events.push_back(text_of(*r));
      }
    }
  }
  int count_events(const std::string& part) const {
    int n = 0;
    for (const auto& e : events) n += e.find(part) != std::string::npos;
    return n;
  }
};

// Every message of a tile socket with its arrival time, read on a thread of its own for the
// whole test: the test client's connection does not survive a read that times out. The engine
// is killed first when the log goes, which ends the connection and the reading.
struct Seen {
  WsMessage message;
  std::uint64_t at_us;
};
class TileLog {
 public:
  TileLog(const std::string& url, HelperProcess& h) : client_(url), h_(h) {
    connected_ = client_.connect();
    if (!connected_) return;
    thread_ = std::thread([this] {
      while (auto m = client_.read(60000ms)) {
        std::lock_guard lock(mu_);
        seen_.push_back({std::move(*m), helper_pipe::now_us()});
      }
    });
  }
  ~TileLog() {
    h_.kill();
    if (thread_.joinable()) thread_.join();
  }
  bool connected() const { return connected_; }
  std::size_t mark() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::vector<Seen> since(std::size_t mark) {
    std::lock_guard lock(mu_);
    return std::vector<Seen>(seen_.begin() + static_cast<std::ptrdiff_t>(mark), seen_.end());
  }
  std::vector<Seen> during(std::chrono::milliseconds d) {
    const std::size_t m = mark();
    std::this_thread::sleep_for(d);
    return since(m);
  }
  // What arrived since `mark`, as soon as `done` holds of it, or at `timeout`: what a test
  // expects to see is waited for, so that a loaded machine's delays do not fail it.
  std::vector<Seen> until(std::size_t mark, const std::function<bool(const std::vector<Seen>&)>& done,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto seen = since(mark);
      if (done(seen) || std::chrono::steady_clock::now() >= deadline) return seen;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  WsClient client_;
  HelperProcess& h_;
  bool connected_ = false;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

int tiles_of(const std::vector<Seen>& seen, std::uint16_t tile) {
  int n = 0;
  for (const auto& s : seen) {
    auto t = tile_of(s.message);
    n += t && t->tile == tile;
  }
  return n;
}

std::string ffprobe_stream(const std::vector<std::vector<std::uint8_t>>& units) {
  char path[] = "/tmp/vokra_video_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& u : units) out.write(reinterpret_cast<const char*>(u.data()), u.size());
  }
  const std::string cmd = std::string("ffprobe -v error -f h264 -select_streams v:0 ") +
                          "-show_entries stream=codec_name,width,height -of csv=p=0 " + path;
  std::string result;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) result += buf;
    ::pclose(p);
  }
  ::unlink(path);
  while (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

TEST(CallVideoTest, TheOwnCameraAsTileZeroAndAsKindOneRecords) {
  Engine e;
  ASSERT_FALSE(e.url.empty());
  TileLog log(e.url, e.h);
  ASSERT_TRUE(log.connected());

  // Without "send": the preview only, stamped with the time it was taken.
  std::size_t mark = log.mark();
  e.pump(1000ms);
  const auto preview = log.since(mark);
  EXPECT_TRUE(e.video.empty());
  const int shown = tiles_of(preview, 0);
  // About 30 at the camera's rate; a starved machine's tile client may see fewer, never more.
  EXPECT_GE(shown, 10);
  EXPECT_LE(shown, 31);
  for (const auto& s : preview) {
    auto t = tile_of(s.message);
    if (!t) {
      continue;  // the levels
    }
    ASSERT_EQ(s.message.bytes.size(), 7u + 345600u);
    ASSERT_EQ(t->width, 640u);
    ASSERT_EQ(t->height, 360u);
    const std::uint64_t ms = *strip_ms(s.message, 640);
    const std::uint64_t arrived_ms = s.at_us / 1000;
    EXPECT_LE(ms, arrived_ms);
    EXPECT_LT(arrived_ms - ms, 100u);
  }

  // With "send": contiguous records, a key first, the capture time the strip shows.
  ASSERT_TRUE(command(e.h, R"({"cmd":"send","on":true})"));
  mark = log.mark();
  e.pump(2600ms);
  // Until the engine's second figures, which cover a whole window of sending.
  for (int i = 0; i < 20 && e.count_events(R"("ev":"stats")") < 2; ++i) e.pump(100ms);
  const auto sending = log.since(mark);
  ASSERT_GE(e.video.size(), 40u);
  EXPECT_TRUE(e.video[0].key);
  for (std::size_t i = 0; i < e.video.size(); ++i) {
    EXPECT_EQ(e.video[i].seq, i);
    EXPECT_EQ(e.video[i].width, 640u);
    EXPECT_EQ(e.video[i].height, 360u);
  }
  // A record's capture time matches one shown picture's strip within 20 ms. A loaded machine's
  // tile socket skips some pictures, whose records then match nothing; a capture time taken
  // anywhere else than at the capture would match almost none.
  int matched = 0;
  for (const auto& header : e.video) {
    for (const auto& s : sending) {
      const auto ms = strip_ms(s.message, 640);
      if (!ms) continue;
      const std::uint64_t strip_us = *ms * 1000;
      if (header.capture_us >= strip_us && header.capture_us - strip_us <= 20'000) {
        ++matched;
        break;
      }
    }
  }
  EXPECT_GE(matched, static_cast<int>(e.video.size() * 3 / 4));
  EXPECT_EQ(ffprobe_stream(e.units), "h264,640,360");

  // A new size: a key record at it within 1 s, the sequence going on.
  const std::size_t before = e.video.size();
  ASSERT_TRUE(command(e.h, R"({"cmd":"video","w":1280,"h":720,"fps":30,"kbps":1200})"));
  const auto asked = Clock::now();
  std::optional<base::MediaHeader> big;
  while (!big && Clock::now() - asked < 1500ms) {
    const std::size_t seen = e.video.size();
    e.pump(50ms);
    for (std::size_t i = seen; i < e.video.size(); ++i) {
      if (e.video[i].width == 1280) {
        big = e.video[i];
        break;
      }
    }
  }
  EXPECT_LT(Clock::now() - asked, 1100ms);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->key);
  EXPECT_EQ(big->height, 720u);
  for (std::size_t i = before; i < e.video.size(); ++i) EXPECT_EQ(e.video[i].seq, i);

  // A bitrate alone makes no key picture.
  e.pump(300ms);
  const std::size_t at_bitrate = e.video.size();
  ASSERT_TRUE(command(e.h, R"({"cmd":"bitrate","kbps":300})"));
  e.pump(700ms);
  for (std::size_t i = at_bitrate; i < e.video.size(); ++i) EXPECT_FALSE(e.video[i].key) << i;

  // "send" off: the records stop, the preview goes on.
  ASSERT_TRUE(command(e.h, R"({"cmd":"send","on":false})"));
  e.pump(200ms);
  const std::size_t stopped = e.video.size();
  mark = log.mark();
  e.pump(600ms);
  const auto after_send = log.since(mark);
  EXPECT_EQ(e.video.size(), stopped);
  EXPECT_GE(tiles_of(after_send, 0), 5);  // about 18 at 30 fps; fewer on a starved machine

  // The camera off: tile 0 goes, and comes back with the camera.
  ASSERT_TRUE(command(e.h, R"({"cmd":"cam","on":false})"));
  mark = log.mark();
  e.pump(800ms);
  const auto off = log.since(mark);
  std::size_t gone_at = off.size();
  for (std::size_t i = 0; i < off.size(); ++i) {
    if (!off[i].message.binary && off[i].message.text() == R"({"t":"gone","tile":0})") gone_at = i;
  }
  ASSERT_LT(gone_at, off.size());
  for (std::size_t i = gone_at + 1; i < off.size(); ++i) EXPECT_FALSE(tile_of(off[i].message));
  ASSERT_TRUE(command(e.h, R"({"cmd":"cam","on":true})"));
  mark = log.mark();
  e.pump(600ms);
  const auto on = log.since(mark);
  EXPECT_GE(tiles_of(on, 0), 5);

  // The encoder's figures of a 2 s window spent at 640×360.
  // The last figures at 640×360 are those of a whole window (the first one began before
  // "send").
  std::optional<json::Value> enc;
  for (const auto& ev : e.events) {
    if (ev.find(R"("ev":"stats")") == std::string::npos) continue;
    auto v = json::Value::from_slice(std::span(reinterpret_cast<const std::uint8_t*>(ev.data()), ev.size()));
    ASSERT_TRUE(v && v->find("enc"));
    if (v->find("enc")->find("w")->as_number().as_double() == 640) enc = *v->find("enc");
  }
  ASSERT_TRUE(enc);
  auto figure = [&](const char* key) { return enc->find(key)->as_number().as_double(); };
  EXPECT_GE(figure("fps"), 20);
  EXPECT_LE(figure("fps"), 31);
  EXPECT_EQ(figure("h"), 360);
  EXPECT_GT(figure("kbps"), 0);
}

// A peer's 320×240 stream as kind-4 records of `tile`, encoded here.
class PeerStream {
 public:
  PeerStream() {
    auto encoder = codec::open_encoder({320, 240, 30, 400, false, true});
    EXPECT_TRUE(encoder) << encoder.error().display();
    if (encoder) encoder_ = std::move(*encoder);
  }
  // The next frame's record; `key` forces a key frame.
  std::vector<std::uint8_t> next(std::uint16_t tile, std::uint64_t seq, bool key = false) {
    std::vector<std::uint8_t> pixels(320 * 240 * 3 / 2, 128);
    for (std::size_t i = 0; i < 320 * 240; ++i) pixels[i] = static_cast<std::uint8_t>(i + n_ * 3);
    ++n_;
    for (;;) {
      auto frame = encoder_->encode({pixels, 320, 240, 320, codec::PixelLayout::i420}, key);
      EXPECT_TRUE(frame);
      if (frame && *frame) {
        std::vector<std::uint8_t> record = {static_cast<std::uint8_t>(tile >> 8),
                                            static_cast<std::uint8_t>(tile)};
        auto header = base::write_media_header({seq, helper_pipe::now_us(), (*frame)->key, 320, 240});
        record.insert(record.end(), header.begin(), header.end());
        record.insert(record.end(), (*frame)->data.begin(), (*frame)->data.end());
        return record;
      }
    }
  }

 private:
  std::unique_ptr<codec::Encoder> encoder_;
  int n_ = 0;
};

TEST(CallVideoTest, PeerTilesDecodeAskForKeysAndGo) {
  HelperProcess h({"call", "--fake", "--no-audio-device", "--cam", "off"}, kEnv);
  auto ready = h.read_record(8000ms);
  ASSERT_TRUE(ready);
  TileLog log(ws_url(text_of(*ready)), h);
  ASSERT_TRUE(log.connected());
  std::vector<std::string> events;
  auto drain = [&](std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (auto r = h.read_record(std::chrono::duration_cast<std::chrono::milliseconds>(
               std::max(until - Clock::now(), Clock::duration(1ms))))) {
      if (r->kind == 2) events.push_back(text_of(*r));
      if (Clock::now() >= until) break;
    }
  };
  auto key_needed = [&](int peer) {
    const std::string want = R"({"ev":"key_needed","peer":)" + std::to_string(peer) + "}";
    int n = 0;
    for (const auto& e : events) n += e == want;
    return n;
  };
  auto drain_until = [&](const std::function<bool()>& done) {
    const auto until = Clock::now() + 3000ms;
    while (!done() && Clock::now() < until) drain(50ms);
  };
  const auto shows = [](std::uint16_t tile) {
    return [tile](const std::vector<Seen>& seen) { return tiles_of(seen, tile) >= 1; };
  };

  PeerStream stream;
  std::size_t mark = log.mark();
  for (std::uint64_t seq = 0; seq < 5; ++seq) ASSERT_TRUE(h.write_record(4, stream.next(5, seq, seq == 0)));
  auto shown = log.until(mark, shows(5), 3000ms);
  EXPECT_GE(tiles_of(shown, 5), 1);
  for (const auto& s : shown) {
    auto t = tile_of(s.message);
    if (t && t->tile == 5) {
      EXPECT_EQ(t->width, 320u);
      EXPECT_EQ(t->height, 240u);
    }
  }
  drain(100ms);
  EXPECT_EQ(key_needed(5), 0);

  // 5, 6, then 8: one request, and nothing shown until the next key frame.
  ASSERT_TRUE(h.write_record(4, stream.next(5, 5)));
  ASSERT_TRUE(h.write_record(4, stream.next(5, 6)));
  log.during(200ms);
  ASSERT_TRUE(h.write_record(4, stream.next(5, 8)));
  ASSERT_TRUE(h.write_record(4, stream.next(5, 9)));
  ASSERT_TRUE(h.write_record(4, stream.next(5, 11)));
  EXPECT_EQ(tiles_of(log.during(300ms), 5), 0);
  drain_until([&] { return key_needed(5) >= 1; });
  EXPECT_EQ(key_needed(5), 1);
  mark = log.mark();
  ASSERT_TRUE(h.write_record(4, stream.next(5, 12, true)));
  EXPECT_EQ(tiles_of(log.until(mark, shows(5), 3000ms), 5), 1);

  // A tile's first frame without a key: one request. Tile 32773 is not tile 5.
  PeerStream other;
  other.next(32773, 0, true);
  ASSERT_TRUE(h.write_record(4, other.next(32773, 1)));
  ASSERT_TRUE(h.write_record(4, other.next(32773, 2)));
  drain_until([&] { return key_needed(32773) >= 1; });
  drain(100ms);
  EXPECT_EQ(key_needed(32773), 1);
  EXPECT_EQ(key_needed(5), 1);

  // Removed: gone, and a later frame starts a new decoder that waits for a key again.
  const auto is_gone = [](const std::vector<Seen>& seen) {
    for (const auto& s : seen) {
      if (!s.message.binary && s.message.text() == R"({"t":"gone","tile":5})") return true;
    }
    return false;
  };
  mark = log.mark();
  ASSERT_TRUE(command(h, R"({"cmd":"tile_remove","tile":5})"));
  EXPECT_TRUE(is_gone(log.until(mark, is_gone, 3000ms)));
  ASSERT_TRUE(h.write_record(4, stream.next(5, 13)));
  EXPECT_EQ(tiles_of(log.during(300ms), 5), 0);
  drain_until([&] { return key_needed(5) >= 2; });
  EXPECT_EQ(key_needed(5), 2);
}

// While it lives, writing to a pipe whose reader has gone fails instead of ending the test.
struct IgnoreSigpipe {
  IgnoreSigpipe() : previous(std::signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoreSigpipe() { std::signal(SIGPIPE, previous); }
  void (*previous)(int);
};

TEST(CallVideoTest, TwoEnginesShowEachOthersCameraThroughLoss) {
  // The tile logs end the engines while the loop may still be forwarding to them.
  IgnoreSigpipe ignore;
  helper_testing::MediaLoop loop(kFakeCall, kEnv);
  std::string urls[2];
  for (int i = 0; i < 400 && (urls[0].empty() || urls[1].empty()); ++i) {
    for (int side : {0, 1}) {
      for (const auto& r : loop.events(side)) {
        if (urls[side].empty()) urls[side] = ws_url(text_of(r));
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(urls[0].empty());
  ASSERT_FALSE(urls[1].empty());
  TileLog a(urls[0], loop.process(0)), b(urls[1], loop.process(1));
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(b.connected());
  loop.set_video_loss(0.05);
  for (int side : {0, 1}) ASSERT_TRUE(loop.command(side, R"({"cmd":"send","on":true})"));
  std::this_thread::sleep_for(500ms);
  auto count_keys = [&](int side) {
    int n = 0;
    for (const auto& r : loop.events(side)) n += text_of(r) == R"({"ev":"key_needed","peer":1})";
    return n;
  };
  const int keys_before[2] = {count_keys(0), count_keys(1)};
  const std::size_t mark_b = b.mark();
  const auto seen_a = a.during(2000ms);
  const auto seen_b = b.since(mark_b);
  // 60 pictures at 30 fps; a starved machine's engines show fewer, but they must keep coming.
  EXPECT_GE(tiles_of(seen_a, 1), 10);
  EXPECT_GE(tiles_of(seen_b, 1), 10);
  // A few key requests, not one a lost packet; a starved engine may ask a few more.
  for (int side : {0, 1}) EXPECT_LE(count_keys(side) - keys_before[side], 8) << side;
}

}  // namespace
}  // namespace call::video_run_test
