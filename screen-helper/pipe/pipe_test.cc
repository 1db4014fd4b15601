/*
 * Tests the record pipe. Output writes each record as a one-byte kind, a four-byte big-endian
 * length and the payload, and Stdin reads records or text lines back. Real pipes, some shrunk or
 * filled first, check end-of-input handling, the size limit, errors when the reader is closed,
 * resumption after short or interrupted writes, and that two threads of a forked child never
 * interleave records or lines. The clock conversion and the encoding of an event by send_event are
 * checked here too.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "base/media_header.h"
#include "screen-helper/pipe/clock.h"
#include "screen-helper/pipe/reader.h"
#include "screen-helper/pipe/writer.h"
#include "screen-helper/share/send_event.h"

namespace helper_pipe {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<std::uint8_t>;

Buf bytes_of(std::string_view s) { return Buf(s.begin(), s.end()); }

// A pipe whose ends close with the object.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  // One write call must take the whole buffer; a buffer larger than the pipe blocks until someone
  // reads.
  void put(const Buf& b) const { ASSERT_EQ(::write(w, b.data(), b.size()), ssize_t(b.size())); }
  void close_read() {
    if (r >= 0) close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) close(w);
    w = -1;
  }
  // Everything until the write end closes.
  Buf drain() const {
    Buf all;
    std::uint8_t chunk[65536];
    // read returns 0 only after every write end is closed, and that ends the loop.
    for (ssize_t n; (n = ::read(r, chunk, sizeof chunk)) > 0;) all.insert(all.end(), chunk, chunk + n);
    return all;
  }
};

// Builds a record head by hand: the kind byte, then the length most significant byte first; length
// 10 gives {kind, 0, 0, 0, 10}.
Buf head(std::uint8_t kind, std::uint32_t length) {
  return {kind, std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
          std::uint8_t(length)};
}

TEST(RecordReaderTest, EndsAndEmptyPayloads) {
  {
    Pipe p;
    // A head with length 0 is a whole record with an empty payload.
    p.put(head(7, 0));
    p.close_write();
    Stdin in(p.r);
    auto first = in.read_record();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->kind, 7);
    EXPECT_TRUE((*first)->payload.empty());
    // After the last record, the end of input shows as a success that holds no record.
    auto end = in.read_record();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
  // A head cut anywhere before its last byte counts as a clean end, not as an error.
  for (std::size_t cut = 0; cut < kHeadSize; ++cut) {
    Pipe p;
    Buf h = head(1, 10);
    h.resize(cut);
    p.put(h);
    p.close_write();
    Stdin in(p.r);
    auto end = in.read_record();
    ASSERT_TRUE(end.has_value()) << cut;
    EXPECT_FALSE(end->has_value()) << cut;
  }
}

TEST(RecordReaderTest, LengthLimitIsInclusive) {
  Pipe p;
  Buf data(kMaxPayload, 0x5a);
  // Distinct first and last bytes catch a payload that is shifted or cut by one byte.
  data[0] = 1;
  data.back() = 2;
  // The writer runs on its own thread so that put, which blocks once the pipe fills, has a reader
  // draining it.
  std::thread writer([&] {
    p.put(head(1, kMaxPayload));
    p.put(data);
    p.put(head(2, 3));
    p.put(bytes_of("abc"));
    p.close_write();
  });
  Stdin in(p.r);
  auto big = in.read_record();
  ASSERT_TRUE(big.has_value() && big->has_value());
  EXPECT_EQ((*big)->payload, data);
  auto next = in.read_record();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->payload, bytes_of("abc"));
  writer.join();
}

TEST(RecordReaderTest, OversizedRecordFailsBeforeItsPayload) {
  // The writer keeps its end open and sends only the head: a reader waiting for payload bytes
  // would hang here.
  Pipe p;
  p.put(head(1, kMaxPayload + 1));
  Stdin in(p.r);
  auto r = in.read_record();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "registro demasiado grande");
  EXPECT_EQ(r.error().kind(), base::ErrorKind::io);
}

TEST(RecordReaderTest, EndInsideAPayloadIsAnError) {
  Pipe p;
  p.put(head(1, 10));
  p.put(bytes_of("abcd"));
  p.close_write();
  Stdin in(p.r);
  auto r = in.read_record();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "fin de la entrada dentro de un registro");
}

// Written as separate parts, as one joined buffer or as a FramedPayload, the record must put the
// same bytes on the pipe.
TEST(RecordWriterTest, PartsEqualTheirConcatenation) {
  const Buf header(25, 0xab), data = bytes_of("\x00\x00\x00\x01\x67 access unit");
  Buf joined = header;
  joined.insert(joined.end(), data.begin(), data.end());
  Buf as_parts, as_one;
  {
    Pipe p;
    Output out(p.w);
    ASSERT_TRUE(out.write_record(1, {header, data}));
    p.close_write();
    as_parts = p.drain();
  }
  {
    Pipe p;
    Output out(p.w);
    ASSERT_TRUE(out.write_record(1, {joined}));
    p.close_write();
    as_one = p.drain();
  }
  Buf as_framed;
  {
    Pipe p;
    Output out(p.w);
    FramedPayload framed = FramedPayload::of(joined);
    ASSERT_TRUE(out.write_record(1, framed));
    ASSERT_TRUE(out.write_record(1, framed));  // the room is written again, the payload kept
    p.close_write();
    as_framed = p.drain();
  }
  Buf want = head(1, std::uint32_t(joined.size()));
  want.insert(want.end(), joined.begin(), joined.end());
  EXPECT_EQ(as_parts, want);
  EXPECT_EQ(as_one, want);
  // Writing the same FramedPayload twice must give the record twice, byte for byte.
  Buf twice = want;
  twice.insert(twice.end(), want.begin(), want.end());
  EXPECT_EQ(as_framed, twice);
}

TEST(RecordWriterTest, ClosedPipeGivesAnError) {
  Pipe p;
  p.close_read();
  Output out(p.w);
  const Buf data(100, 1);
  // SIGPIPE is ignored by the program's start-up; here the test ignores it itself.
  signal(SIGPIPE, SIG_IGN);
  auto r = out.write_record(1, {data});
  ASSERT_FALSE(r.has_value());
  // Each record path reports the failed write with text containing "escribir la salida" and does
  // not end the process.
  EXPECT_NE(r.error().display().find("escribir la salida"), std::string::npos);
  FramedPayload framed = FramedPayload::of(data);
  auto f = out.write_record(1, framed);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().display().find("escribir la salida"), std::string::npos);
  // A line written to the closed pipe fails as well.
  EXPECT_FALSE(out.write_line("x").has_value());
}

TEST(RecordWriterTest, VideoRecordBehindItsMediaHeader) {
  const base::MediaHeader h{.seq = 1, .capture_us = 2, .key = true, .width = 1280, .height = 720};
  const auto header = base::write_media_header(h);
  const Buf golden = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xd0};
  EXPECT_EQ(Buf(header.begin(), header.end()), golden);
  const Buf unit = {0, 0, 0, 1, 0x65, 0x88};
  Pipe p;
  Output out(p.w);
  // The media header and the access unit go as two parts of one kVideo record; reading it back
  // splits them at kMediaHeaderSize.
  ASSERT_TRUE(out.write_record(kVideo, {header, unit}));
  p.close_write();
  Stdin in(p.r);
  auto r = in.read_record();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->kind, kVideo);
  EXPECT_EQ(base::read_media_header((*r)->payload), h);
  EXPECT_EQ(Buf((*r)->payload.begin() + base::kMediaHeaderSize, (*r)->payload.end()), unit);
}

TEST(SendEventTest, CompactSortedKindTwo) {
  Pipe p;
  Output out(p.w);
  json::Value ev = json::Value::object();
  ev.set("ev", "ready");
  ev.set("codec", "openh264");
  ev.set("hw", false);
  share::send_event(ev, out);
  p.close_write();
  // The event is written as compact text with its keys in sorted order, as a record of kind 2.
  const std::string text = R"({"codec":"openh264","ev":"ready","hw":false})";
  Buf want = head(2, std::uint32_t(text.size()));
  want.insert(want.end(), text.begin(), text.end());
  EXPECT_EQ(p.drain(), want);
}

TEST(ClockTest, MicrosecondsSince1970) {
  // Nanoseconds are truncated, not rounded: 1 s plus 999999999 ns gives 1999999 us.
  EXPECT_EQ(micros_since_epoch({1, 0}), 1000000u);
  EXPECT_EQ(micros_since_epoch({1, 999999999}), 1999999u);
  // Any negative seconds give 0, whatever the nanoseconds are.
  EXPECT_EQ(micros_since_epoch({-1, 0}), 0u);
  EXPECT_EQ(micros_since_epoch({-1, 999999999}), 0u);
  const std::uint64_t now = now_us();
  EXPECT_GT(now, 1700000000000000u);  // later than November 2023
}

// Payload of record `seq` of thread `t`: t, seq (big-endian) and a filler that depends on
// both, so that a torn or misplaced record cannot pass.
Buf stress_payload(std::uint8_t t, std::uint32_t seq, std::size_t length) {
  Buf b(length);
  // The filler wraps modulo 256, and its starting value moves with t and seq.
  for (std::size_t i = 0; i < length; ++i) b[i] = std::uint8_t(t * 31 + seq * 7 + i);
  // A payload shorter than five bytes holds only filler, so it cannot name its thread.
  if (length >= 5) {
    b[0] = t;
    b[1] = std::uint8_t(seq >> 24);
    b[2] = std::uint8_t(seq >> 16);
    b[3] = std::uint8_t(seq >> 8);
    b[4] = std::uint8_t(seq);
  }
  return b;
}

constexpr int kThreads = 2;
constexpr std::uint32_t kPerThread = 10000;

// Forks a child whose fd 1 is the pipe's write end, runs `body` on two threads there through
// helper_pipe::output(), and returns the read end's fd to the parent.
template <class Body>
pid_t fork_writer(Pipe& p, Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The free write functions write to fd 1, so duplicating the pipe there sends their output
    // into it.
    dup2(p.w, 1);
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
    // _exit skips the exit handlers and test teardown that the forked copy inherited from the
    // parent.
    _exit(0);
  }
  // The parent must drop its own write end, or the reader would never see the end of input after
  // the child exits.
  p.close_write();
  return pid;
}

TEST(RecordWriterTest, TwoThreadsNeverTearRecords) {
  Pipe p;
  const pid_t pid = fork_writer(p, [](int t) {
    std::mt19937 rng(t + 1);
    for (std::uint32_t seq = 0; seq < kPerThread; ++seq) {
      // Lengths up to 70000 bytes can exceed the pipe's buffer, so one record may take several
      // writes that the other thread could split.
      const std::size_t length = rng() % 70001;
      const auto kind = std::uint8_t(rng());
      const Buf payload = stress_payload(std::uint8_t(t), seq, length);
      // Exit status 3 tells the parent that a write failed.
      if (!write_record(kind, {payload})) _exit(3);
    }
  });
  Stdin in(p.r);
  // The reader replays each thread's generator with the same seeds, 1 and 2, to predict that
  // thread's next length and kind.
  std::mt19937 rng[kThreads] = {std::mt19937(1), std::mt19937(2)};
  std::uint32_t next[kThreads] = {0, 0};
  int count = 0;
  for (;;) {
    auto r = in.read_record();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    if (!r->has_value()) break;
    const Record& rec = **r;
    // A record of length below 5 names no thread: match it against either thread's next one.
    bool matched = false;
    for (int t = 0; t < kThreads && !matched; ++t) {
      if (next[t] >= kPerThread) continue;
      // A copy is advanced, so a failed match leaves that thread's generator as it was.
      std::mt19937 probe = rng[t];
      const std::size_t length = probe() % 70001;
      const auto kind = std::uint8_t(probe());
      if (rec.kind == kind && rec.payload == stress_payload(std::uint8_t(t), next[t], length)) {
        rng[t] = probe;
        ++next[t];
        matched = true;
      }
    }
    ASSERT_TRUE(matched) << "record " << count << " is torn or out of order";
    ++count;
  }
  // Each record from both threads must arrive exactly once: 20000 in all.
  EXPECT_EQ(count, kThreads * int(kPerThread));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::atomic<int> g_interruptions{0};
void note_interruption(int) { g_interruptions.fetch_add(1, std::memory_order_relaxed); }

// A writer held up by a slow reader and interrupted by a signal whose handler does not restart
// calls: its writes come back short (something written) or fail with EINTR (nothing yet), and
// each resumes where the last stopped, inside a part or between parts, in one writev batch or
// in several (the 100-part record), or inside a record built behind room for its head.
TEST(RecordWriterTest, ResumesAfterShortWritesAndInterruptions) {
  struct sigaction quiet {}, old {};
  quiet.sa_handler = note_interruption;
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);

  const Buf small = bytes_of("abc"), big = stress_payload(1, 0, 1 << 20), tail(777, 0x5c);
  std::vector<Buf> many;
  for (std::uint32_t i = 0; i < 100; ++i) many.push_back(stress_payload(2, i, 20001));
  const std::vector<Bytes> many_parts(many.begin(), many.end());
  // The expected stream is built by hand: record 1 from three parts, then record 2, then record 3
  // from the framed copy of big.
  Buf want = head(1, std::uint32_t(small.size() + big.size() + tail.size()));
  for (const Buf* b : {&small, &big, &tail}) want.insert(want.end(), b->begin(), b->end());
  // Record 2 is the hundred 20001-byte parts, 2000100 bytes behind one head.
  const Buf second = head(2, 100 * 20001);
  want.insert(want.end(), second.begin(), second.end());
  for (const Buf& b : many) want.insert(want.end(), b.begin(), b.end());
  FramedPayload framed = FramedPayload::of(big);
  const Buf third = head(3, std::uint32_t(big.size()));
  want.insert(want.end(), third.begin(), third.end());
  want.insert(want.end(), big.begin(), big.end());

  Pipe p;
  Output out(p.w);
  bool written = false;
  g_interruptions = 0;
  std::thread writer([&] {
    written = out.write_record(1, {small, big, tail}) && out.write_record(2, many_parts) &&
              out.write_record(3, framed);
  });
  Buf got;
  std::uint8_t chunk[16384];
  while (got.size() < want.size()) {
    // Each pass sleeps, signals the writer and reads at most 16384 bytes, so the writer is often
    // blocked on a full pipe when the signal arrives.
    std::this_thread::sleep_for(1ms);
    pthread_kill(writer.native_handle(), SIGUSR1);
    pollfd ready{p.r, POLLIN, 0};
    // Ten seconds with no data ends the loop, so a stalled writer fails the size check instead of
    // hanging the test.
    if (poll(&ready, 1, 10000) != 1) break;  // the writer gave up
    const ssize_t n = ::read(p.r, chunk, sizeof chunk);
    if (n <= 0) break;
    got.insert(got.end(), chunk, chunk + n);
  }
  writer.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(written);
  // At least one signal must have reached the handler, or resumption was never exercised.
  EXPECT_GT(g_interruptions.load(), 0);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "bytes lost, doubled or out of order";
}

// A record the pipe takes only in part waits for its rest, and what another thread writes
// meanwhile never lands inside it; a full pipe takes nothing.
TEST(RecordWriterTest, WriteNowCutsOnlyWhereThePipeIsFull) {
  const Buf big = stress_payload(1, 0, 10000), small = bytes_of("{}");
  {
    Pipe p;
    // With the pipe shrunk to 4096 bytes, the 10005-byte record fits only in part.
    ASSERT_GT(fcntl(p.w, F_SETPIPE_SZ, 4096), 0);
    Output out(p.w);
    FramedPayload framed = FramedPayload::of(big);
    // write_record_now returns how many bytes went in, here strictly between 0 and the whole
    // record.
    auto first = out.write_record_now(1, framed);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_GT(*first, 0u);
    ASSERT_LT(*first, big.size() + 5);
    std::atomic<bool> other_written{false};
    std::thread other([&] {
      EXPECT_TRUE(out.write_record(2, {small}));
      other_written = true;
    });
    // After 50 ms the other thread must still be held back, because the first record is
    // unfinished.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(other_written) << "written inside the cut record";
    Buf got;
    std::thread reader([&] { got = p.drain(); });
    // finish_record takes the count already written and sends the rest, while the reader thread
    // drains the pipe.
    EXPECT_TRUE(out.finish_record(framed, *first));
    other.join();
    p.close_write();
    reader.join();
    Buf want = head(1, std::uint32_t(big.size()));
    want.insert(want.end(), big.begin(), big.end());
    const Buf second = head(2, 2);
    want.insert(want.end(), second.begin(), second.end());
    want.insert(want.end(), small.begin(), small.end());
    EXPECT_TRUE(got == want);
  }
  {
    Pipe p;
    ASSERT_GT(fcntl(p.w, F_SETPIPE_SZ, 4096), 0);
    // The pipe is filled to capacity first, so no byte of the new record can go in.
    p.put(Buf(4096, 0));
    Output out(p.w);
    FramedPayload framed = FramedPayload::of(small);
    auto none = out.write_record_now(2, framed);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
    int unread = 0;
    // FIONREAD confirms that the pipe still holds only the 4096 filler bytes.
    ASSERT_EQ(ioctl(p.r, FIONREAD, &unread), 0);
    EXPECT_EQ(unread, 4096);
  }
}

// Uses the same fork and two-thread scheme as the record test, with lines whose thread digit sits
// at index 1 and whose length varies with seq.
TEST(LineWriterTest, TwoThreadsNeverTearLines) {
  Pipe p;
  const pid_t pid = fork_writer(p, [](int t) {
    for (std::uint32_t seq = 0; seq < kPerThread; ++seq) {
      const std::string line = "t" + std::to_string(t) + " " + std::to_string(seq) + " " +
                               std::string(seq % 200, char('a' + t));
      if (!write_line(line)) _exit(3);
    }
  });
  Stdin in(p.r);
  std::uint32_t next[kThreads] = {0, 0};
  int count = 0;
  for (;;) {
    auto line = in.read_line();
    ASSERT_TRUE(line.has_value());
    if (!line->has_value()) break;
    const std::string& text = **line;
    ASSERT_GE(text.size(), 2u);
    const int t = text[1] - '0';
    ASSERT_TRUE(t == 0 || t == 1) << text;
    // Each thread's lines must arrive in order, so the next expected seq per thread is enough to
    // check them.
    const std::uint32_t seq = next[t]++;
    EXPECT_EQ(text, "t" + std::to_string(t) + " " + std::to_string(seq) + " " +
                        std::string(seq % 200, char('a' + t)));
    ++count;
  }
  EXPECT_EQ(count, kThreads * int(kPerThread));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct LineCase {
  std::string input;
  std::vector<std::string> lines;  // then the end of the input
  std::string error = "";          // instead of the end, after the lines
};

class LineReaderTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderTest, Reads) {
  const LineCase& c = GetParam();
  Pipe p;
  // The writer runs on a thread because inputs of up to 200000 bytes exceed what the pipe holds
  // before a read.
  std::thread writer([&] {
    p.put(bytes_of(c.input));
    p.close_write();
  });
  Stdin in(p.r);
  for (const std::string& want : c.lines) {
    auto line = in.read_line();
    ASSERT_TRUE(line.has_value()) << line.error().display();
    ASSERT_TRUE(line->has_value());
    EXPECT_EQ(**line, want);
  }
  auto last = in.read_line();
  if (c.error.empty()) {
    ASSERT_TRUE(last.has_value());
    EXPECT_FALSE(last->has_value());
  } else {
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error().message(), c.error);
  }
  writer.join();
}

// "\r\n" ends a line but only one "\r" is removed. A final line with no newline is still returned,
// and bytes that are not UTF-8 give an error. A line of 65536 bytes is kept, while one of 65537 or
// more is skipped, even at the end of the input with no newline.
INSTANTIATE_TEST_SUITE_P(
    Table, LineReaderTest,
    ::testing::Values(LineCase{"a\r\n", {"a"}}, LineCase{"a\r\r\n", {"a\r"}},
                      LineCase{"x", {"x"}}, LineCase{"", {}}, LineCase{"\n\n", {"", ""}},
                      LineCase{"ok\n\xff\n", {"ok"}, "línea no es UTF-8"},
                      LineCase{std::string(70000, 'z') + "\nok\n", {"ok"}},
                      LineCase{std::string(65536, 'z') + "\r\n", {std::string(65536, 'z')}},
                      LineCase{std::string(65537, 'z') + "\n", {}},
                      LineCase{"a\n" + std::string(200000, 'z'), {"a"}}));

}  // namespace
}  // namespace helper_pipe
