// The output queues against a real pipe whose reader is held back, so that the writer blocks
// in the middle of a record the way it does when the application reads slowly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "screen-helper/call/out.h"

namespace call::out {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Read {
  std::uint8_t kind;
  std::vector<std::uint8_t> payload;
};

struct PipeFds {
  int fds[2] = {-1, -1};
  PipeFds() {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  }
};

// A pipe of 4 KiB, a queue writing into it and the writer thread, ended with the test.
class OutPipe {
  PipeFds pipe_;
  helper_pipe::Output output_{pipe_.fds[1]};

 public:
  OutQueues queues{output_};

  ~OutPipe() {
    ::close(pipe_.fds[0]);
    if (writer_.joinable()) {
      queues.send(2, helper_pipe::FramedPayload(), true);  // wakes the writer, whose write then fails
      writer_.join();
    }
    ::close(pipe_.fds[1]);
  }
  void start_writer() {
    writer_ = std::thread([this] {
      while (queues.write_next()) {
      }
    });
  }
  // Blocks the writer inside a record larger than the pipe: the pipe takes its first 4 KiB on
  // this thread, and the writer waits to finish it.
  void block_writer() {
    ASSERT_TRUE(queues.send(1, std::vector<std::uint8_t>(64 * 1024, 0x11), false));
    std::this_thread::sleep_for(50ms);
  }
  std::optional<Read> read_record() {
    std::uint8_t head[5];
    if (!read_exact(head, 5)) return std::nullopt;
    Read r{head[0], std::vector<std::uint8_t>(std::uint32_t(head[1]) << 24 |
                                              std::uint32_t(head[2]) << 16 |
                                              std::uint32_t(head[3]) << 8 | head[4])};
    if (!read_exact(r.payload.data(), r.payload.size())) return std::nullopt;
    return r;
  }

 private:
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(pipe_.fds[0], p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  std::thread writer_;
};

std::vector<std::uint8_t> tagged(std::uint8_t tag) { return {tag}; }

TEST(CallOutTest, EachQueueRefusesAtItsOwnLimit) {
  OutPipe p;
  p.start_writer();
  p.block_writer();
  for (std::size_t i = 0; i < kUrgentLimit; ++i) ASSERT_TRUE(p.queues.send(3, tagged(1), true));
  EXPECT_FALSE(p.queues.send(3, tagged(1), true));
  for (std::size_t i = 0; i < kVideoLimit; ++i) ASSERT_TRUE(p.queues.send(1, tagged(2), false)) << i;
  EXPECT_FALSE(p.queues.send(1, tagged(2), false));
  EXPECT_FALSE(p.queues.send(2, tagged(3), true));
}

TEST(CallOutTest, UrgentOvertakesQueuedVideoAndOrderHoldsWithinAQueue) {
  OutPipe p;
  p.start_writer();
  p.block_writer();
  for (std::uint8_t i = 1; i <= 3; ++i) p.queues.send(1, tagged(i), false);
  p.queues.send(3, tagged(10), true);
  p.queues.send(2, tagged(11), true);
  p.queues.send(3, helper_pipe::FramedPayload(), true);
  std::vector<std::pair<int, int>> order;
  for (int i = 0; i < 7; ++i) {
    auto r = p.read_record();
    ASSERT_TRUE(r);
    order.emplace_back(r->kind, r->payload.size() == 1 ? r->payload[0] : -int(r->payload.size()));
  }
  const std::vector<std::pair<int, int>> want = {{1, -64 * 1024}, {3, 10}, {2, 11}, {3, -0},
                                                 {1, 1},          {1, 2},  {1, 3}};
  EXPECT_EQ(order, want);
}

// The engine's last event waits for the urgent records queued before it: drain_urgent returns
// only once they are written, and gives up when the reader never reads.
TEST(CallOutTest, DrainWaitsForQueuedUrgentRecordsOnly) {
  OutPipe p;
  p.start_writer();
  p.block_writer();
  p.queues.send(3, tagged(10), true);
  p.queues.send(2, tagged(11), true);
  p.queues.send(1, tagged(12), false);
  EXPECT_FALSE(p.queues.drain_urgent(100ms));  // the reader has read nothing yet
  std::vector<int> tags;
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) {
      auto r = p.read_record();
      if (!r) return;
      tags.push_back(r->payload.size() == 1 ? r->payload[0] : -1);
    }
  });
  EXPECT_TRUE(p.queues.drain_urgent(5s));
  reader.join();
  // The blocked video record, then both urgent ones; the queued video one may still wait.
  EXPECT_EQ(tags, (std::vector<int>{-1, 10, 11}));
}

TEST(CallOutTest, SendEventRetriesTwentyTimesThenDrops) {
  OutPipe p;  // no writer: the urgent queue stays full
  for (std::size_t i = 0; i < kUrgentLimit; ++i) p.queues.send(3, tagged(1), true);
  json::Value event = json::Value::object();
  event.set("ev", "x");
  const auto started = Clock::now();
  const int attempts = send_event_with(event, [&](std::vector<std::uint8_t> b) {
    return p.queues.send(2, std::move(b), true);
  });
  const auto took = Clock::now() - started;
  EXPECT_EQ(attempts, 20);
  EXPECT_GE(took, 190ms);
  EXPECT_LE(took, 400ms);
}

TEST(CallOutTest, SendEventIsWrittenOnceWhenRoomAppears) {
  OutPipe p;
  for (std::size_t i = 0; i < kUrgentLimit; ++i) p.queues.send(3, tagged(1), true);
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    p.start_writer();
  });
  json::Value event = json::Value::object();
  event.set("ev", "x");
  std::thread reader([&] {
    int events = 0;
    for (std::size_t i = 0; i < kUrgentLimit + 1; ++i) {
      auto r = p.read_record();
      ASSERT_TRUE(r);
      if (r->kind == 2) {
        ++events;
        EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), R"({"ev":"x"})");
      }
    }
    EXPECT_EQ(events, 1);
  });
  const int attempts = send_event_with(event, [&](std::vector<std::uint8_t> b) {
    return p.queues.send(2, std::move(b), true);
  });
  EXPECT_LT(attempts, 20);
  late.join();
  reader.join();
}

// Records go out on their producers' threads while the writer idles, those the pipe takes only
// in part finished by the writer; from two producers at once, each one's records still arrive
// whole and in order.
TEST(CallOutTest, ProducersWritingThemselvesKeepEachOnesOrder) {
  OutPipe p;
  p.start_writer();
  constexpr int kEach = 1500;
  std::vector<int> next(2, 0);
  bool whole = true;
  std::thread reader([&] {
    for (int i = 0; i < 2 * kEach; ++i) {
      auto r = p.read_record();
      ASSERT_TRUE(r);
      const int producer = r->payload[0], seq = r->payload[1] << 8 | r->payload[2];
      EXPECT_EQ(seq, next[producer]) << "producer " << producer;
      next[producer] = seq + 1;
      for (std::size_t b = 3; b < r->payload.size(); ++b) whole &= r->payload[b] == r->payload[0];
    }
  });
  const auto produce = [&](std::uint8_t producer) {
    for (int seq = 0; seq < kEach; ++seq) {
      // Every seventh is larger than the pipe and is cut by it.
      std::vector<std::uint8_t> bytes(seq % 7 == 0 ? 6000 : 3 + seq % 50, producer);
      bytes[1] = std::uint8_t(seq >> 8);
      bytes[2] = std::uint8_t(seq);
      while (!p.queues.send(3, bytes, true)) std::this_thread::sleep_for(1ms);
    }
  };
  std::thread a(produce, 0), b(produce, 1);
  a.join();
  b.join();
  reader.join();
  EXPECT_EQ(next, (std::vector<int>{kEach, kEach}));
  EXPECT_TRUE(whole);
}

// Before start() the process's standard output is written at once.
TEST(CallOutTest, BeforeStartWritesDirectlyAndReportsTheWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(1);
  ::dup2(fds[1], 1);
  EXPECT_TRUE(send(2, helper_pipe::FramedPayload(), true));
  std::uint8_t head[5] = {};
  EXPECT_EQ(::read(fds[0], head, 5), 5);
  EXPECT_EQ(std::vector<std::uint8_t>(head, head + 5), (std::vector<std::uint8_t>{2, 0, 0, 0, 0}));
  std::signal(SIGPIPE, SIG_IGN);
  ::close(fds[0]);
  EXPECT_FALSE(send(3, tagged(1), true));
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[1]);
}

}  // namespace
}  // namespace call::out
