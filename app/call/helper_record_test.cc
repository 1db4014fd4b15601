#include "app/call/helper_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace call {
namespace {

std::string head(std::uint8_t kind, std::uint32_t len) {
  std::string h(1, static_cast<char>(kind));
  for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((len >> shift) & 0xFF);
  return h;
}

// Everything `bytes` holds, read back through a real pipe (written by a thread of its own, as
// a payload can be larger than the pipe), one record after another until none or an error.
struct Outcome {
  std::vector<HelperRecord> records;
  std::optional<std::string> error;
};

Outcome read_all(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  Outcome out;
  HelperReader reader(fds[0]);
  for (;;) {
    auto r = read_helper_record(reader);
    if (!r) {
      out.error = r.error().message();
      break;
    }
    if (!*r) break;
    out.records.push_back(std::move(**r));
  }
  ::close(fds[0]);
  writer.join();
  return out;
}

TEST(HelperRecord, ReadsRecordsAndEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::size_t> sizes;  // payload sizes of the records read
    std::optional<std::string> error;
  };
  const std::string big = head(4, kMaxRecordPayload) + std::string(kMaxRecordPayload, 'v');
  const std::vector<Case> cases = {
      {"nothing", "", {}, std::nullopt},
      {"one head byte", std::string(1, '\x02'), {}, std::nullopt},
      {"four head bytes", std::string("\x02\x00\x00\x00", 4), {}, std::nullopt},
      {"empty payload then a head piece", head(2, 0) + std::string("\x01\x00", 2), {0}, std::nullopt},
      {"largest payload", big, {kMaxRecordPayload}, std::nullopt},
      {"too large", head(1, kMaxRecordPayload + 1) + "x", {}, "registro grande"},
      {"ends inside the payload", head(3, 10) + "abc", {}, "registro cortado"},
      {"ends inside a large payload", head(1, 200000) + std::string(150000, 'v'), {}, "registro cortado"},
      {"two records", head(2, 2) + "{}" + head(3, 1) + "a", {2, 1}, std::nullopt},
      // The largest record the buffer holds whole, then the smallest it does not.
      {"buffer-sized records",
       head(1, HelperReader::kBufferSize - 5) + std::string(HelperReader::kBufferSize - 5, 'b') +
           head(1, HelperReader::kBufferSize - 4) + std::string(HelperReader::kBufferSize - 4, 'c') +
           head(3, 1) + "a",
       {HelperReader::kBufferSize - 5, HelperReader::kBufferSize - 4, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = read_all(c.bytes);
    ASSERT_EQ(o.records.size(), c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(o.records[i].payload.size(), c.sizes[i]);
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(HelperRecord, KindAndPayloadSurviveTheRoundTrip) {
  // Some 4 MiB of frames of uneven sizes between small records, so that records begin and end
  // at every kind of place in the reader's buffer, some straddling its end.
  std::string frame(150000, '\0'), other(70001, '\0');
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7 + 1);
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<char>(i * 13 + 5);
  std::string bytes = encode_record(2, {"{\"ev\":", "\"ready\"}"}) + encode_record(5, {});
  std::vector<std::pair<std::uint8_t, std::string>> want = {{2, R"({"ev":"ready"})"}, {5, ""}};
  for (int i = 0; i < 40; ++i) {
    const std::string big = (i % 3 == 0 ? frame : other).substr(0, 60000 + i * 2311);
    const std::string small(1 + i % 5, static_cast<char>('a' + i));
    bytes += encode_record(1, {big}) + encode_record(3, {small});
    want.emplace_back(1, big);
    want.emplace_back(3, small);
  }
  const Outcome o = read_all(bytes);
  ASSERT_EQ(o.records.size(), want.size());
  EXPECT_FALSE(o.error);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(o.records[i].kind, want[i].first) << i;
    EXPECT_TRUE(o.records[i].payload == want[i].second) << i;
  }
}

TEST(HelperRecord, EncodeJoinsThePieces) {
  EXPECT_EQ(encode_record(2, {"ab", "", "c"}), std::string("\x02\x00\x00\x00\x03" "abc", 8));
}

}  // namespace
}  // namespace call
