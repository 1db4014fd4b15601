/*
 * Helpers the modes share: whole output lines, reading the identity file, and the synthetic
 * payload that hosts build and viewers verify. The payload holds the big-endian sequence at byte
 * 0, the capture time at byte 8 and, at byte 16, a CRC-32 over the filler from byte 20 on.
 * Commands pumps standard input lines from a reader thread into a channel the modes consume.
 */
#include "tools/screen-peer/peer.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#include "base/json/writer.h"

namespace screen_peer {
namespace {

// Most significant byte first; the value 1 is written as seven zero bytes and then 0x01.
void put_u64(base::Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint64_t get_u64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

// crc32 over byte 20 to the end. Callers must hold at least 20 bytes, which synthetic_payload
// ensures and payload_intact checks first.
std::uint32_t filler_crc(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(crc32(0L, b.data() + 20, static_cast<uInt>(b.size() - 20)));
}

}  // namespace

int usage(const std::string& why) {
  std::cerr << "screen-peer: " << why << "\n"
            << "usage: screen-peer host --identity F --share ID --token B64 --name NAME "
               "[--allow HEX=PERSON]... [--bind ADDR] [--limit N] [--fps F --size BYTES "
               "--key-every N] [--register]\n"
               "       screen-peer view --identity F --device HEX --share ID --token B64 "
               "[--addr A]... [--relay-delay MS] [--app V]\n"
               "       screen-peer raw-host --identity F [--bind ADDR]\n";
  // Exit code 2 for usage errors.
  return 2;
}

void say(const std::string& line) {
  // One process-wide mutex and a flush per line keep lines from different threads whole and
  // unmixed.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string text_line(std::string_view key, std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key(key);
  w.string(text);
  w.end_object();
  return out;
}

std::uint64_t now_us() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Times before 1970 come out as 0 instead of wrapping around.
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

base::Result<identity::Identity> read_identity(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return base::fail(base::Error("cannot read " + path));
  const base::Bytes doc((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return identity::identity_from_pkcs8(doc);
}

base::Bytes synthetic_payload(std::uint64_t seq, std::uint64_t capture_us, std::size_t size) {
  // Sizes below 20 still get the full header; size 0 gives exactly 20 bytes and no filler.
  base::Bytes b(std::max<std::size_t>(size, 20));
  put_u64(b, 0, seq);
  put_u64(b, 8, capture_us);
  // Filler byte i is the low byte of seq + i, so the filler depends on both the sequence and the
  // position.
  for (std::size_t i = 20; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seq + i);
  const std::uint32_t crc = filler_crc(b);
  // The CRC is computed only after the filler is written, since it covers the filler, and is
  // stored big-endian.
  for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return b;
}

bool payload_intact(std::uint64_t seq, std::span<const std::uint8_t> payload) {
  // The size check comes before any read of the header bytes.
  if (payload.size() < 20 || get_u64(payload, 0) != seq) return false;
  const std::uint32_t crc = std::uint32_t{payload[16]} << 24 | std::uint32_t{payload[17]} << 16 |
                            std::uint32_t{payload[18]} << 8 | payload[19];
  return crc == filler_crc(payload);
}

void Commands::start() {
  // The thread holds its own copy of the channel pointer. A quit line is passed on before the
  // thread stops, and the channel closes in either case.
  reader_ = std::thread([lines = lines] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const bool quit = line == "quit";
      lines->send(std::move(line));
      if (quit) break;
    }
    lines->close();
  });
}

Commands::~Commands() {
  // Blocks until input yields quit or ends.
  if (reader_.joinable()) reader_.join();
}

}  // namespace screen_peer
