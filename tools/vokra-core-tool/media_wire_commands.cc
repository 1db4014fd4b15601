// Commands over the call and screen-sharing wire: call-msg, screen-msg, call-video,
// screen-packet, frame-split. Each reads stdin whole as one input. Unlike the other groups, a
// refused input is a result here: "error: TEXT" goes to stdout (after any lines already
// printed) and the exit code is 1, so a test compares one output for good and bad inputs alike.
// With --lines (messages) or --hex-lines (streams, in hex) every line of stdin is one input and
// gets one line of output; the exit code is 1 when any was refused. Tests that check thousands
// of inputs start the tool once.
#include <span>
#include <string>

#include "base/encoding.h"
#include "call/wire/media.h"
#include "call/wire/msg.h"
#include "screen/wire/frame.h"
#include "screen/wire/msg.h"
#include "screen/wire/packet.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

int refused(const base::Error& e) {
  write_line("error: " + e.display());
  return 1;
}

bool refused_line(const base::Error& e, std::string& out) {
  out = "error: " + e.display();
  return false;
}

// One input's output line, and whether it was accepted.
using Convert = bool (*)(std::span<const std::uint8_t> in, std::string& out);

bool call_msg_line(std::span<const std::uint8_t> in, std::string& out) {
  auto m = call::wire::parse_msg(in);
  if (!m) return refused_line(m.error(), out);
  out = call::wire::serialize(*m);
  return true;
}

template <class M>
bool screen_msg_line(std::span<const std::uint8_t> in, std::string& out) {
  auto m = M::deserialize(in);
  if (!m) return refused_line(m.error(), out);
  out.clear();
  m->serialize(out);
  return true;
}

std::string header_fields(const base::MediaHeader& h) {
  return std::to_string(h.seq) + " " + std::to_string(h.capture_us) + " " + (h.key ? "1" : "0") +
         " " + std::to_string(h.width) + " " + std::to_string(h.height);
}

// "TRACK SEQ CAPTURE KEY W H LEN"
bool call_video_line(std::span<const std::uint8_t> in, std::string& out) {
  auto v = call::wire::parse_video(in);
  if (!v) return refused_line(v.error(), out);
  out = std::to_string(v->head.track) + " " + header_fields(v->head.header) + " " +
        std::to_string(v->picture.size());
  return true;
}

// "SEQ CAPTURE KEY W H LEN"
bool screen_packet_line(std::span<const std::uint8_t> in, std::string& out) {
  auto p = screen::wire::read_packet(in);
  if (!p) return refused_line(p.error(), out);
  out = header_fields(p->header) + " " + std::to_string(p->payload.size());
  return true;
}

// Runs `convert` on stdin whole, or on each of its lines with `lines_flag`.
int convert_input(const Command& self, Args args, std::string_view lines_flag, Convert convert) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != lines_flag)) return usage(self);
  const std::string in = read_stdin();
  std::string out;
  if (args.empty()) {
    const bool ok = convert(as_bytes(in), out);
    write_line(out);
    return ok ? 0 : 1;
  }
  bool all_ok = true;
  std::size_t start = 0;
  while (start < in.size()) {
    std::size_t end = in.find('\n', start);
    if (end == std::string::npos) end = in.size();
    const std::string line = in.substr(start, end - start);
    start = end + 1;
    bool ok;
    if (lines_flag == "--hex-lines") {
      auto bytes = base::hex_decode(line);
      ok = bytes ? convert(*bytes, out) : refused_line(bytes.error(), out);
    } else {
      ok = convert(as_bytes(line), out);
    }
    all_ok = all_ok && ok;
    write_line(out);
  }
  return all_ok ? 0 : 1;
}

// call-msg [--lines]: one Msg body; our writer's form of it.
int call_msg(const Command& self, Args args) {
  return convert_input(self, args, "--lines", call_msg_line);
}

// screen-msg host|viewer [--lines]: one HostMsg or ViewerMsg body; our writer's form of it.
int screen_msg(const Command& self, Args args) {
  if (args.empty()) return usage(self);
  if (args[0] == "host") {
    return convert_input(self, args.subspan(1), "--lines", screen_msg_line<screen::wire::HostMsg>);
  }
  if (args[0] == "viewer") {
    return convert_input(self, args.subspan(1), "--lines",
                         screen_msg_line<screen::wire::ViewerMsg>);
  }
  return usage(self);
}

// call-video [--hex-lines]: one whole video stream.
int call_video(const Command& self, Args args) {
  return convert_input(self, args, "--hex-lines", call_video_line);
}

// screen-packet [--hex-lines]: one whole packet stream.
int screen_packet(const Command& self, Args args) {
  return convert_input(self, args, "--hex-lines", screen_packet_line);
}

// frame-split: control frames one after another; each body's length on a line, then "end"
// (the input ends between frames) or "partial" (it ends inside one).
int frame_split(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  const std::string in = read_stdin();
  auto rest = as_bytes(in);
  for (;;) {
    if (rest.empty()) {
      write_line("end");
      return 0;
    }
    std::size_t consumed = 0;
    auto body = screen::wire::split_frame(rest, consumed);
    if (!body) return refused(body.error());
    if (!*body) {
      write_line("partial");
      return 0;
    }
    write_line(std::to_string((*body)->size()));
    rest = rest.subspan(consumed);
  }
}

const Command kMediaWireCommands[] = {
    {"call-msg", "[--lines]", call_msg},
    {"screen-msg", "host|viewer [--lines]", screen_msg},
    {"call-video", "[--hex-lines]", call_video},
    {"screen-packet", "[--hex-lines]", screen_packet},
    {"frame-split", "", frame_split},
};

}  // namespace

std::span<const Command> media_wire_commands() { return kMediaWireCommands; }

}  // namespace tool
