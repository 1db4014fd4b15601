// Fuzzes the helper's pipe readers over a memfd, the way they meet a real pipe: the input is
// read as helper records to the clean end or the first error, and every record read is written
// back, which must give the bytes it was read from; then the same input is read as command
// lines; then its first bytes as a media header. Nothing may crash, hang or read past the
// input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/media_header.h"
#include "screen-helper/pipe/reader.h"
#include "screen-helper/pipe/writer.h"

namespace {

int memfd_with(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("helper_pipe_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::vector<std::uint8_t> contents(int fd) {
  std::vector<std::uint8_t> all(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
  if (!all.empty() && pread(fd, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size())) {
    std::abort();
  }
  return all;
}

void records(const std::uint8_t* data, std::size_t size) {
  const int in_fd = memfd_with(data, size);
  const int out_fd = memfd_with(nullptr, 0);
  {
    helper_pipe::Stdin in(in_fd);
    helper_pipe::Output out(out_fd);
    std::size_t consumed = 0;
    for (;;) {
      auto r = in.read_record();
      if (!r || !*r) break;
      const helper_pipe::Record& rec = **r;
      consumed += helper_pipe::kHeadSize + rec.payload.size();
      if (!out.write_record(rec.kind, {rec.payload})) std::abort();
    }
    const std::vector<std::uint8_t> written = contents(out_fd);
    if (written.size() != consumed || consumed > size ||
        (consumed > 0 && std::memcmp(written.data(), data, consumed) != 0)) {
      std::abort();
    }
  }
  close(in_fd);
  close(out_fd);
}

void lines(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_with(data, size);
  {
    helper_pipe::Stdin in(fd);
    for (;;) {
      auto line = in.read_line();
      if (!line || !*line) break;
      if ((*line)->size() > helper_pipe::kMaxLine || (*line)->find('\n') != std::string::npos) {
        std::abort();
      }
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  records(data, size);
  lines(data, size);
  // A header read back from its own writing gives the same bytes.
  if (auto h = base::read_media_header({data, size})) {
    const auto again = base::write_media_header(*h);
    if (base::read_media_header(again) != h) std::abort();
  }
  return 0;
}
