// The viewer's pipe threads without a window: records from a memory file, a scripted decoder
// through the opener seam, the lines read back from another memory file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/media_header.h"
#include "screen-helper/codec/select.h"
#include "screen-helper/viewer/run.h"

namespace viewer {
namespace {

using Kind = ViewerUserEvent::Kind;

// An anonymous in-memory file standing in for the input or the output, closed with the test.
struct MemFile {
  int fd = memfd_create("viewer-test", 0);
  ~MemFile() { close(fd); }
  // Reads with pread from offset 0, so the file position that writes advanced is neither used nor
  // moved.
  std::string text() const {
    std::string s;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd, buf, sizeof buf, at);
      if (n <= 0) return s;
      s.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
  // Appending records leaves the position at the end, and a reader of the fd starts at the current
  // position, so the input is rewound before it is read.
  void rewind() const { lseek(fd, 0, SEEK_SET); }
};

struct Lines {
  MemFile file;
  helper_pipe::Output out{file.fd};
  // Splits the written text at each '\n'; emit_event ends every line with one.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    const std::string s = file.text();
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t nl = s.find('\n', at);
      v.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    return v;
  }
};

// In the first test, posts come from the decode and stdin threads at once, hence the lock;
// events() hands back a copy.
class Collect : public Poster {
 public:
  void post(ViewerUserEvent e) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<ViewerUserEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<ViewerUserEvent> events_;
};

// A media header with capture_us = seq × 1000 and a 16×16 size, followed by `au`. The default byte
// 9 is neither 'p' nor 'e', so the scripted decoder gives no picture for it.
std::vector<std::uint8_t> frame(std::uint64_t seq, bool key, std::vector<std::uint8_t> au = {9}) {
  auto h = base::write_media_header({.seq = seq, .capture_us = seq * 1000, .key = key,
                                     .width = 16, .height = 16});
  std::vector<std::uint8_t> v(h.begin(), h.end());
  v.insert(v.end(), au.begin(), au.end());
  return v;
}

// The record framing: the kind, then the payload length in 4 big-endian bytes (300 is 00 00 01
// 2C), then the payload.
void append_record(MemFile& f, std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  const std::uint8_t head[5] = {kind, std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                                std::uint8_t(n >> 8), std::uint8_t(n)};
  ASSERT_EQ(write(f.fd, head, 5), 5);
  if (n) {
    ASSERT_EQ(write(f.fd, payload.data(), n), ssize_t(n));
  }
}
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A 4×2 picture whose luma plane holds 8 bytes, each 16.
codec::DecodedPicture picture(std::uint32_t w = 4, std::uint32_t h = 2) {
  codec::DecodedPicture p;
  p.width = w;
  p.height = h;
  p.y = std::vector<std::uint8_t>(w * h, 16);
  return p;
}

// Answers each decode from a script keyed by the access unit's first byte: 'p' a picture,
// 'e' an error, anything else no picture. Records what it was given.
class ScriptedDecoder : public codec::Decoder {
 public:
  explicit ScriptedDecoder(std::vector<std::vector<std::uint8_t>>* seen,
                           std::function<void()> on_decode = {})
      : seen_(seen), on_decode_(std::move(on_decode)) {}
  std::string name() const override { return "scripted"; }
  base::Result<std::optional<codec::DecodedPicture>> decode(
      std::span<const std::uint8_t> au) override {
    seen_->emplace_back(au.begin(), au.end());
    // Runs after the access unit is recorded and before the answer, letting a test sample shared
    // state in the middle of a decode.
    if (on_decode_) on_decode_();
    if (!au.empty() && au[0] == 'e') return base::fail(base::Error("roto"));
    if (!au.empty() && au[0] == 'p') return std::optional(picture());
    return std::optional<codec::DecodedPicture>();
  }

 private:
  std::vector<std::vector<std::uint8_t>>* seen_;
  std::function<void()> on_decode_;
};

DecoderOpener opener(std::vector<std::vector<std::uint8_t>>* seen,
                     std::function<void()> on_decode = {}) {
  // Each call makes a fresh decoder sharing the same `seen` log and callback.
  return [=]() -> base::Result<std::unique_ptr<codec::Decoder>> {
    return std::unique_ptr<codec::Decoder>(new ScriptedDecoder(seen, on_decode));
  };
}

TEST(ViewerThreads, FramesRefusedWhileTheQueueIsFullAskForOneKeyEach) {
  MemFile input;
  for (int i = 0; i < 70; ++i) append_record(input, 1, frame(i, true));
  input.rewind();
  Lines out;
  FrameQueue queue(kFrameQueueCapacity);
  Collect poster;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::vector<std::uint8_t>> seen;
  DecodeShared shared;
  std::thread decode([&] {
    // The opener blocks until release, so decode_thread never takes from the queue. 64 of the 70
    // frames fit, and each of the other 6 gets a key line, all before stdin_thread returns on the
    // test thread.
    DecoderOpener blocked = [&, inner = opener(&seen)] {
      released.wait();
      return inner();
    };
    decode_thread(blocked, queue, poster, shared, out.out);
  });
  helper_pipe::Stdin in(input.fd);
  stdin_thread(in, queue, poster, out.out);
  EXPECT_EQ(out.lines(), std::vector<std::string>(6, R"({"ev":"key"})"));
  // After release, the decoder drains the 64 frames left in the closed queue. Their access units
  // give neither a picture nor an error, so no line or Frame event is added, and stdin's Quit is
  // the only post.
  release.set_value();
  decode.join();
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(out.lines().size(), 6u);
  ASSERT_EQ(poster.events().size(), 1u);
  EXPECT_EQ(poster.events()[0].kind, Kind::Quit);
}

TEST(ViewerThreads, OneKeyLinePerRunOfErrorsAndOnlyKeyFramesUntilAPicture) {
  FrameQueue queue(kFrameQueueCapacity);
  // Trace: p is decoded (Frame); e writes a key line and starts waiting; the key e adds no line; x
  // is skipped; the key n is still waiting; x is skipped; the key p posts Frame and ends the wait;
  // the last e, no longer waiting, writes a second key line. The decoder sees "peenpe".
  const std::vector<std::pair<bool, char>> script = {
      {false, 'p'},  // decoded though not a key frame: no initial wait
      {false, 'e'},  // key line, waiting from here
      {true, 'e'},   // no second line
      {false, 'x'},  // dropped unseen
      {true, 'n'},   // key frame without a picture: still waiting
      {false, 'x'},  // dropped unseen
      {true, 'p'},   // waiting ends
      {false, 'e'},  // key line again
  };
  for (std::size_t i = 0; i < script.size(); ++i) {
    ASSERT_TRUE(queue.try_send(frame(i, script[i].first, {std::uint8_t(script[i].second)})));
  }
  queue.close();
  Lines out;
  Collect poster;
  DecodeShared shared;
  std::vector<std::vector<std::uint8_t>> seen;
  // Runs on the test thread and returns once the closed queue is drained; no Quit is posted
  // because the decoder opened.
  decode_thread(opener(&seen), queue, poster, shared, out.out);

  std::string fed;
  for (const auto& au : seen) fed += char(au[0]);
  EXPECT_EQ(fed, "peenpe");
  EXPECT_EQ(out.lines(), std::vector<std::string>(2, R"({"ev":"key"})"));
  ASSERT_EQ(poster.events().size(), 2u);
  EXPECT_EQ(poster.events()[0].kind, Kind::Frame);
  // The last picture came from index 6, so its capture_us is 6 × 1000; the closing error does not
  // change it.
  EXPECT_EQ(shared.last_frame(), (LastFrame{6, 6000}));
  EXPECT_EQ(shared.picture_size(), (std::pair<std::uint32_t, std::uint32_t>{4, 2}));
  EXPECT_TRUE(shared.frame_slot.take().has_value());
}

TEST(ViewerThreads, ShortPayloadsAreDroppedAndAHeaderAloneIsAnEmptyAccessUnit) {
  FrameQueue queue(kFrameQueueCapacity);
  auto full = frame(1, true, {});
  // 24 bytes, fewer than a media header, are skipped without reaching the decoder.
  ASSERT_TRUE(queue.try_send(std::vector<std::uint8_t>(full.begin(), full.begin() + 24)));
  // A full header with an empty access unit is decoded as an empty span; the scripted decoder
  // gives no picture for it, so nothing is posted or written.
  ASSERT_TRUE(queue.try_send(full));
  queue.close();
  Lines out;
  Collect poster;
  DecodeShared shared;
  std::vector<std::vector<std::uint8_t>> seen;
  decode_thread(opener(&seen), queue, poster, shared, out.out);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].empty());
  EXPECT_TRUE(out.lines().empty());
  EXPECT_TRUE(poster.events().empty());
}

TEST(ViewerThreads, QueueCountsTheFramesStillWaitingAfterATake) {
  FrameQueue queue(kFrameQueueCapacity);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.try_send(frame(i, true)));
  queue.close();
  Lines out;
  Collect poster;
  DecodeShared shared;
  std::vector<std::vector<std::uint8_t>> seen;
  std::vector<std::uint32_t> counts;
  // The callback runs inside each decode, after the count for that take was stored.
  decode_thread(opener(&seen, [&] { counts.push_back(shared.queue.load()); }), queue, poster,
                shared, out.out);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{3, 2, 1, 0}));
}

TEST(ViewerThreads, AnOpenerFailureIsTheOnlyLineAndQuits) {
  codec::Openers none;
  // Both openers fail, so open_decoder_with fails and decode_thread writes only its error line.
  none.system_decoder = [] { return base::Result<std::unique_ptr<codec::Decoder>>(base::fail(base::Error("sin MF"))); };
  none.openh264_decoder = [] { return base::Result<std::unique_ptr<codec::Decoder>>(base::fail(base::Error("sin biblioteca"))); };
  FrameQueue queue(kFrameQueueCapacity);
  Lines out;
  Collect poster;
  DecodeShared shared;
  decode_thread([&] { return codec::open_decoder_with(none); }, queue, poster, shared, out.out);
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"ev":"error","msg":"no hay decodificador H.264: )"))
      << lines[0];
  ASSERT_EQ(poster.events().size(), 1u);
  EXPECT_EQ(poster.events()[0].kind, Kind::Quit);
  EXPECT_FALSE(queue.try_send(frame(1, true)));  // later frames are refused (and asked again)
}

TEST(ViewerThreads, CommandsArePostedWhenTheyAreOneJsonValue) {
  MemFile input;
  // Blanks around one value are allowed. The trailing x makes the second record more than one
  // value, so it is dropped, while a bare number counts as a value.
  append_record(input, 2, bytes("  {\"ev\":\"live\"} \n"));
  append_record(input, 2, bytes("{\"ev\":\"live\"}x"));
  append_record(input, 2, bytes("5"));
  // Kind 3 is neither video nor JSON and is dropped.
  append_record(input, 3, bytes("audio"));
  append_record(input, 1, frame(7, true));
  input.rewind();
  Lines out;
  FrameQueue queue(kFrameQueueCapacity);
  Collect poster;
  helper_pipe::Stdin in(input.fd);
  stdin_thread(in, queue, poster, out.out);

  const auto events = poster.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::Command);
  EXPECT_EQ(events[0].command.to_string(), R"({"ev":"live"})");
  EXPECT_EQ(events[1].kind, Kind::Command);
  EXPECT_EQ(events[1].command.to_string(), "5");
  EXPECT_EQ(events[2].kind, Kind::Quit);
  // End of input closed the queue, but the frame sent before that can still be received.
  EXPECT_EQ(queue.try_receive(), frame(7, true));
  EXPECT_TRUE(queue.closed());
  // One frame fits the queue, so no key line is written.
  EXPECT_TRUE(out.lines().empty());
}

TEST(ViewerThreads, AnOversizedRecordEndsTheInputSilently) {
  MemFile input;
  const std::uint8_t head[5] = {1, 0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  ASSERT_EQ(write(input.fd, head, 5), 5);
  input.rewind();
  Lines out;
  FrameQueue queue(kFrameQueueCapacity);
  Collect poster;
  helper_pipe::Stdin in(input.fd);
  // The length fails the read, which ends the loop as end of input does: Quit and no line.
  stdin_thread(in, queue, poster, out.out);
  ASSERT_EQ(poster.events().size(), 1u);
  EXPECT_EQ(poster.events()[0].kind, Kind::Quit);
  EXPECT_TRUE(out.lines().empty());
}

TEST(ViewerThreads, EventLinesAreCompactSortedAndEscaped) {
  Lines out;
  json::Value v = json::Value::object();
  // Set out of key order, yet the line comes out with ev first. The quote, backslash, control byte
  // 0x01 and tab are escaped, while é stays as raw UTF-8 bytes.
  v.set("msg", "a\"b\\c\x01\té");
  v.set("ev", "error");
  emit_event(v, out.out);
  EXPECT_EQ(out.file.text(), "{\"ev\":\"error\",\"msg\":\"a\\\"b\\\\c\\u0001\\té\"}\n");
}

}  // namespace
}  // namespace viewer
