// Fuzzes what a viewing session makes of its viewer helper's output: the bytes cut into lines
// as the reader thread cuts them (over-long lines skipped), each line read as JSON and handed to
// the session's dispatch and to the report coercion, with a recording queue in place of the
// link. Only reports and key requests may reach the sharer, a report only for a "report"
// value, no line may outgrow the limit, and nothing may crash or hang.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glib.h>

#include "app/screen/view_lines.h"
#include "app/screen/view_records.h"
#include "base/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::log::get(screen::kScreenLog)->set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<screen::wire::ViewerMsg> sent;
  auto record = [&](screen::wire::ViewerMsg m) { sent.push_back(std::move(m)); };
  bool closed = false;
  auto take_line = [&](std::string line) -> bool {
    if (line.size() > screen::kMaxViewLine) std::abort();
    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) return false;
    auto value = json::Value::from_str(line);
    if (!value) return true;
    const std::size_t before = sent.size();
    (void)screen::report_from(*value);
    if (screen::on_helper_output(*value, 1.5, record) == screen::HelperStep::close) {
      closed = true;
      return false;
    }
    const json::Value* ev = value->find("ev");
    for (std::size_t i = before; i < sent.size(); ++i) {
      const bool report = std::holds_alternative<screen::wire::ViewerMsg::Report>(sent[i].msg);
      const bool key = std::holds_alternative<screen::wire::ViewerMsg::Key>(sent[i].msg);
      if (!report && !key) std::abort();
      if (report != (ev->as_string() == "report")) std::abort();
    }
    return true;
  };
  screen::LineSplitter lines;
  // Two pieces, so that a line cut across reads is split as the reader meets it.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (lines.feed(bytes.substr(0, size / 2), take_line) && lines.feed(bytes.substr(size / 2), take_line)) {
    if (auto last = lines.rest()) take_line(std::move(*last));
  }
  if (!closed && screen::on_helper_output(std::nullopt, 0, record) != screen::HelperStep::close) std::abort();
  return 0;
}
