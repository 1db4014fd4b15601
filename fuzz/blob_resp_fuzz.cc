// Fuzzes the reader of blob replies: no body may crash it, and whatever it accepts is
// well-formed JSON by the bare validator.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/json/readers.h"
#include "core/wire/blob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> body(data, size);
  auto resp = wire::BlobResp::from_slice(body);
  if (!resp) return 0;
  if (!json::validate(body)) {
    std::fprintf(stderr, "blob_resp_fuzz: accepted a body the validator refuses\n");
    std::abort();
  }
  if (resp->debug_text().empty()) std::abort();
  return 0;
}
