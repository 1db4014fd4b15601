// What the tests of build/bin/call-peer share beside the screen-peer tests' helpers: the
// program started with its log on the same output as its JSON lines, and the lines of one
// peer's media counts.
#pragma once

#include "tools/screen-peer/test_support.h"

namespace call_peer_test {

using namespace peer_test;

inline std::string call_program() {
  const char* bin = std::getenv("VOKRA_BIN");
  return std::string(bin ? bin : "build/bin") + "/call-peer";
}

// A call peer of call "c1" with token "dG9r" and `args`; `prefix` runs it through another
// program first ("lab-exec siteA").
inline base::Result<std::unique_ptr<Child>> start_call_peer(const IdentityFile& id, std::vector<std::string> args,
                                                            const std::string& prefix = "") {
  std::vector<std::string> sh{"-c", "exec " + prefix + R"( "$0" "$@" 2>&1)", call_program(), "--identity", id.path,
                              "--call", "c1", "--token", "dG9r"};
  sh.insert(sh.end(), args.begin(), args.end());
  return Child::start("/bin/sh", sh, true);
}

// The addresses of a peer's ready line, joined by commas.
inline std::string ready_addrs(const Child& c) {
  const auto ready = parsed(c.first_line());
  const auto* r = ready.find("ready");
  std::string out;
  if (!r || !r->find("addrs")) return out;
  for (const auto& a : r->find("addrs")->as_array()) out += (out.empty() ? "" : ",") + std::string(a.as_string());
  return out;
}

// The media counts of peer `id` in a media line; all zero when it names none.
struct Media {
  std::uint64_t audio = 0, video0 = 0, video1 = 0, bad = 0;
};
inline Media media_of(const std::string& line, std::uint16_t id) {
  const auto v = parsed(line);
  const auto* m = v.find("media");
  const auto* p = m ? m->find(std::to_string(id)) : nullptr;
  if (!p) return {};
  auto n = [&](std::string_view k) { return p->find(k) ? p->find(k)->as_number().u64() : 0; };
  return {n("audio"), n("video0"), n("video1"), n("bad")};
}

// The id a peer's joined line gives `device`, waiting up to 3 s for the line; 0 when none came.
inline std::uint16_t id_of(const Child& c, const std::string& device) {
  std::uint16_t id = 0;
  (void)c.wait_line(
      [&](const std::string& l) {
        if (!l.starts_with(R"({"joined")")) return false;
        const auto v = parsed(l);
        const auto* j = v.find("joined");
        if (!j || j->find("device")->as_string() != device) return false;
        id = static_cast<std::uint16_t>(j->find("id")->as_number().u64());
        return true;
      },
      3s);
  return id;
}

// The first media line whose counts of `id` satisfy `enough`, else the last media line.
template <class F>
std::string media_until(const Child& c, std::uint16_t id, F enough, std::chrono::milliseconds limit = 15s) {
  const auto line = c.wait_line(
      [&](const std::string& l) { return l.starts_with(R"({"media")") && enough(media_of(l, id)); }, limit);
  return line.empty() ? last_with(c, R"({"media")") : line;
}

}  // namespace call_peer_test
