// Fuzzes the application's reader of the media helper's output over a memfd, the way it meets
// a real pipe: records are read to the clean end or the first error, each record is encoded
// again and must give the bytes it was read from, and each kind-2 payload is read as the JSON
// event the output thread would hand on. Nothing may crash, hang or read past the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/call/helper_record.h"
#include "base/json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("helper_record_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  lseek(fd, 0, SEEK_SET);
  call::HelperReader reader(fd);
  std::size_t offset = 0;
  for (;;) {
    auto rec = call::read_helper_record(reader);
    if (!rec || !*rec) break;
    const std::string again = call::encode_record((*rec)->kind, {(*rec)->payload});
    if (offset + again.size() > size || std::memcmp(data + offset, again.data(), again.size()) != 0) {
      std::abort();
    }
    offset += again.size();
    if ((*rec)->kind == call::kRecordJson) (void)json::Value::from_str((*rec)->payload);
  }
  close(fd);
  return 0;
}
