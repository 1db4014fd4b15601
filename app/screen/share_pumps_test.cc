/*
 * Tests the reader's split of records, the pump's handling of items, and the bound on memory when
 * the pump stalls. FrameLog keeps every frame it is given. video_payload builds a payload of a
 * given total size that starts with a media header, so cut, exact and padded cases come from the
 * size alone. The memory test runs the real reader and pump threads over a pipe with the pump
 * held, and reads the resident memory from /proc/self/status.
 */
#include "app/screen/share_pumps.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/call/helper_record.h"
#include "app/lib/testing_app.h"
#include "base/media_header.h"

namespace screen {
namespace {

// A host that keeps what it was given.
class FrameLog : public ShareHost {
 public:
  std::vector<views::ViewerStats> viewers() override { return {}; }
  std::vector<views::RelayStatus> relay_status() override { return {}; }
  // In the memory test this runs on the pump thread, so the lock guards the vector while frames
  // are added.
  void broadcast_frame(const base::MediaHeader& h, base::Bytes data) override {
    std::lock_guard lock(mu);
    frames.emplace_back(h, std::move(data));
  }
  std::mutex mu;
  std::vector<std::pair<base::MediaHeader, base::Bytes>> frames;
};

// The header is written first, padded with 'x' up to `size`, then cut to `size`; a size below the
// header's length gives a cut header. For example, 29 gives the header and 4 bytes of 'x'.
std::string video_payload(std::size_t size, std::uint64_t seq = 7) {
  const auto head = base::write_media_header(base::MediaHeader{seq, 99, true, 1920, 1080});
  std::string out(reinterpret_cast<const char*>(head.data()), head.size());
  out.resize(std::max(size, head.size()), 'x');
  out.resize(size);
  return out;
}

ShareOutput event(std::string text) { return ShareOutput{ShareOutput::Kind::json_event, std::move(text)}; }

TEST(ShareReader, TheFirstEventGoesToTheStartAndTheRestToThePump) {
  FirstEvent first(1);
  bool used = false;
  // The first JSON record is used up even when it is not JSON: it reaches `first` as a null value,
  // and `first` is then closed.
  EXPECT_FALSE(reader_item({call::kRecordJson, "no json"}, first, used));
  EXPECT_TRUE(used);
  EXPECT_EQ(first.try_receive(), json::Value());
  EXPECT_TRUE(first.closed());
  // Once the first is used, JSON records pass on as their raw text, unparsed.
  const auto later = reader_item({call::kRecordJson, R"({"ev":"ready"})"}, first, used);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->kind, ShareOutput::Kind::json_event);
  EXPECT_EQ(later->payload, R"({"ev":"ready"})");
  const auto video = reader_item({call::kRecordVideo, "abc"}, first, used);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->kind, ShareOutput::Kind::video);
  EXPECT_EQ(video->payload, "abc");
  // An audio record is neither passed on nor taken as the first event.
  EXPECT_FALSE(reader_item({call::kRecordAudio, "abc"}, first, used));
}

TEST(ShareReader, AHelperThatEndsFirstGivesHelperExitThenEnded) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The pipe carries one frame and no JSON, and its write end is closed, so the reader reaches the
  // end of output without a first event.
  const std::string frame = call::encode_record(call::kRecordVideo, {video_payload(30)});
  ASSERT_EQ(::write(fds[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  ::close(fds[1]);
  auto queue = std::make_shared<ShareQueue>(kShareQueue);
  auto first = std::make_shared<FirstEvent>(1);
  share_output_reader(fds[0], queue, first);
  // helper_exit reached the start because no JSON record came before the end.
  EXPECT_EQ(first->try_receive()->to_string(), R"({"ev":"error","msg":"helper_exit"})");
  EXPECT_EQ(queue->try_receive()->kind, ShareOutput::Kind::video);
  EXPECT_EQ(queue->try_receive()->kind, ShareOutput::Kind::ended);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed by the reader
}

TEST(SharePump, FramesEventsAndTheEnd) {
  FrameLog host;
  ShareStats stats;
  // 24 bytes cuts the header, so that frame is dropped; 25 bytes is exactly the header and gives
  // an empty body; 29 bytes leaves 4 bytes of 'x'. That is why two frames arrive.
  EXPECT_FALSE(pump_item({ShareOutput::Kind::video, video_payload(24)}, host, stats));
  EXPECT_FALSE(pump_item({ShareOutput::Kind::video, video_payload(25)}, host, stats));
  EXPECT_FALSE(pump_item({ShareOutput::Kind::video, video_payload(29, 8)}, host, stats));
  ASSERT_EQ(host.frames.size(), 2u);
  EXPECT_EQ(host.frames[0].first, (base::MediaHeader{7, 99, true, 1920, 1080}));
  EXPECT_TRUE(host.frames[0].second.empty());
  EXPECT_EQ(host.frames[1].first.seq, 8u);
  EXPECT_EQ(host.frames[1].second, base::Bytes(4, 'x'));

  // These are other event names, an array, text that is no JSON and an "ev" that is no text; none
  // of them stops the pump or touches the stats.
  for (const char* ignored : {R"({"ev":"cancelled"})", R"({"ev":"ready"})", "[1]", "nope", R"({"ev":5})"}) {
    EXPECT_FALSE(pump_item(event(ignored), host, stats)) << ignored;
  }
  EXPECT_TRUE(stats.get().is_null());
  EXPECT_FALSE(pump_item(event(R"({"ev":"stats","fps":10})"), host, stats));
  // The second "stats" replaces the first, as the check below shows.
  EXPECT_FALSE(pump_item(event(R"({"ev":"stats","fps":20})"), host, stats));
  EXPECT_EQ(stats.get().to_string(), R"({"ev":"stats","fps":20})");

  EXPECT_TRUE(pump_item(event(R"({"ev":"stopped"})"), host, stats));
  EXPECT_TRUE(pump_item(event(R"({"ev":"error","msg":"x"})"), host, stats));
  // The ended marker finishes the share whatever its payload.
  EXPECT_TRUE(pump_item({ShareOutput::Kind::ended, ""}, host, stats));
}

// Gives the resident set in KiB as the status file states it, or -1 without a VmRSS line.
// substr(6) drops the label, and stoll skips the spaces before the number.
std::int64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A stalled pump holds at most the queue's 8 items: the reader drops frames rather than keep
// them, and its events wait for room and come in order.
TEST(SharePumpMemory, AStalledPumpDoesNotMakeTheReaderGrow) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto queue = std::make_shared<ShareQueue>(kShareQueue);
  auto first = std::make_shared<FirstEvent>(1);
  auto host = std::make_shared<FrameLog>();
  auto stats = std::make_shared<ShareStats>();
  testing::hold_pump(true);
  std::thread reader([fd = fds[0], queue, first] { share_output_reader(fd, queue, first); });
  std::thread pump([=] {
    // The pump gets an app handle for finish_share, built on the test app's recording host.
    share_helper_pump(shell::AppHandle(std::make_shared<apptest::RecordingHost>(nullptr)), host, stats, queue);
  });
  const std::int64_t before = rss_kib();
  {
    const std::string ready = call::encode_record(call::kRecordJson, {R"({"ev":"ready"})"});
    // Each frame is 1 MiB, so 500 of them carry about 500 MiB, far beyond the 16 MiB the test
    // allows. Only a reader that drops frames stays under it.
    const std::string frame = call::encode_record(call::kRecordVideo, {video_payload(1 << 20)});
    ASSERT_EQ(::write(fds[1], ready.data(), ready.size()), static_cast<ssize_t>(ready.size()));
    for (int i = 0; i < 500; ++i) {
      std::size_t off = 0;
      // A large write to a pipe can be partial, so each frame is written in a loop until all of it
      // is in.
      while (off < frame.size()) {
        const ssize_t n = ::write(fds[1], frame.data() + off, frame.size() - off);
        ASSERT_GT(n, 0);
        off += static_cast<std::size_t>(n);
      }
    }
    // The reader holds "stats" at the full queue instead of dropping it; these small writes only
    // wait in the pipe meanwhile.
    for (const char* ev : {R"({"ev":"stats","n":1})", R"({"ev":"stopped"})"}) {
      const std::string rec = call::encode_record(call::kRecordJson, {ev});
      ASSERT_EQ(::write(fds[1], rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
    }
  }
  const std::int64_t grown = rss_kib() - before;
  EXPECT_LT(grown, 16 * 1024) << grown << " KiB";
  // Released, the pump drains the held frames, then "stats", then "stopped", which ends it.
  testing::hold_pump(false);

  // The pump closes the queue as it ends; with the write end closed as well, the reader then
  // reaches its end and can be joined.
  pump.join();
  ::close(fds[1]);
  reader.join();
  EXPECT_TRUE(queue->closed());
  // The 8 the queue held, and at most the one frame the reader was still reading from the pipe
  // when the pump went on and made room for it; a reader that kept frames would hand on hundreds.
  EXPECT_LE(host->frames.size(), kShareQueue + 1);
  // "stats" was handled before "stopped" ended the pump.
  EXPECT_EQ(stats->get().to_string(), R"({"ev":"stats","n":1})");
}

}  // namespace
}  // namespace screen
