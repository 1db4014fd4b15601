// The app's glue group: the thumbnail cache, the gallery preview, the media-helper runs and
// the share bar's place, each as the app runs it but without a window.
#include <filesystem>
#include <string>

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "app/pickers/thumbs.h"
#include "app/screen/helper.h"
#include "app/screen/sharebar.h"
#include "app/screen/view_pipes.h"
#include "core/image/image.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// Decodes the cached bytes only to read their size, with a byte limit of UINT64_MAX so no size cap
// refuses them; any decode failure prints "?x?" instead of failing the command.
std::string size_text(const pickers::Encoded& e) {
  auto img = image::decode(e.bytes, image::DecodeOptions{.limits = {.max_bytes = UINT64_MAX}});
  if (!img) return "?x?";
  return std::to_string(img->w) + "x" + std::to_string(img->h);
}

// Keeps what follows the last '/', or the whole path when there is none: "a/b.png" gives "b.png",
// while "a/" gives an empty name, which run_thumb answers with 403.
std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// thumb PATH --cache DIR: the name check, then the cached thumbnail.
int run_thumb(const Command& self, Args args) {
  // The flag is positional: exactly PATH, then "--cache", then DIR.
  if (args.size() != 3 || args[1] != "--cache") return usage(self);
  const std::string path(args[0]);
  const std::string name = last_component(path);
  // Outcomes are status words on standard output and the exit code stays 0, so a refused name is a
  // normal answer, not a failure.
  if (name.empty() || !pickers::is_image_name(name)) {
    write_line("403");
    return 0;
  }
  auto thumb = pickers::cached_thumbnail(std::string(args[2]), path);
  if (!thumb) {
    // A thumbnail error is likewise printed after "415" with exit code 0.
    write_line("415 " + thumb.error().display());
    return 0;
  }
  // For example "200 <type> 640x480 hit" when the cache already held it, "made" when it was
  // produced now.
  write_line("200 " + thumb->image.type + " " + size_text(thumb->image) +
             (thumb->hit ? " hit" : " made"));
  return 0;
}

// preview PATH: prints the preview's type and size; unlike thumb, an error here fails the command.
int run_preview(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto preview = pickers::preview_image(std::string(args[0]));
  if (!preview) return tool::fail(preview.error());
  write_line(preview->type + " " + size_text(*preview));
  return 0;
}

int run_prune_thumbs(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  // The result of prune_thumbs is not looked at, so the command exits 0 whenever it gets one
  // argument.
  pickers::prune_thumbs(std::string(args[0]));
  return 0;
}

int run_helper_path(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  write_line(screen::helper_path().string());
  return 0;
}

// Prints the helper's status on the first line and its output raw after it; exit code 0 even when
// that status is nonzero, since only a run that could not happen fails.
int print_run(const base::Result<screen::HelperRun>& run) {
  if (!run) return tool::fail(run.error());
  write_line(std::to_string(run->status));
  write_out(run->out);
  return 0;
}

int run_helper_list(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  return print_run(screen::list_sources_run());
}

int run_helper_probe(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  return print_run(screen::probe_run());
}

// helper-view: the helper in view mode with our standard input fed through the writer thread
// and every value of the reader thread printed compactly, one a line.
int run_helper_view(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  // The helper's input and output are piped to the threads below, while its error stream goes
  // straight to ours.
  auto child = lib::spawn_child(screen::helper_command({"view"}),
                                lib::ChildStdio{.in = lib::ChildStream::pipe,
                                                .out = lib::ChildStream::pipe,
                                                .err = lib::ChildStream::inherit});
  if (!child) return tool::fail(child.error());
  // Held by shared pointers because the writer, reader and feeder threads each keep a copy beyond
  // this scope.
  auto in = std::make_shared<base::sync::Channel<std::string>>(16);
  auto out = std::make_shared<base::sync::Channel<json::Value>>();
  auto input_closed = std::make_shared<std::atomic<bool>>(false);
  std::thread writer(screen::view_writer, in, child->take_stdin(), input_closed);
  std::thread reader(screen::view_reader, child->take_stdout(), out);
  // getline strips the newline, so it is added back per line; a failed send stops reading, and
  // closing the channel afterwards lets the writer finish.
  std::thread feeder([in] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!in->send(line + "\n")) break;
    }
    in->close();
  });
  while (auto v = out->receive()) write_line(v->to_string());
  reader.join();
  writer.join();
  feeder.detach();  // may still wait on our standard input; the process ends here
  // The child is waited for only after both pipes' threads are done.
  child->wait();
  return 0;
}

// share-bar-pos X Y W H S: the bar's place on that one monitor, in logical pixels.
int run_share_bar_pos(const Command& self, Args args) {
  if (args.size() != 5) return usage(self);
  screen::Monitor m;
  // Each argument must begin with a number; sscanf ignores trailing text, so "12px" reads as 12.
  if (std::sscanf(std::string(args[0]).c_str(), "%d", &m.x) != 1 ||
      std::sscanf(std::string(args[1]).c_str(), "%d", &m.y) != 1 ||
      std::sscanf(std::string(args[2]).c_str(), "%d", &m.w) != 1 ||
      std::sscanf(std::string(args[3]).c_str(), "%d", &m.h) != 1 ||
      std::sscanf(std::string(args[4]).c_str(), "%lf", &m.scale) != 1) {
    return usage(self);
  }
  // A list holding only this monitor, asked about its own top-left corner; no answer is treated as
  // bad arguments.
  auto pos = screen::sharebar_position({m}, std::pair{m.x, m.y});
  if (!pos) return usage(self);
  std::string x, y;
  json::append_double(x, pos->first);
  json::append_double(y, pos->second);
  // Drops a trailing ".0", so 100.0 prints "100" while 100.5 stays "100.5".
  auto whole = [](std::string t) { return t.ends_with(".0") ? t.substr(0, t.size() - 2) : t; };
  write_line(whole(x) + " " + whole(y));
  return 0;
}

int run_random_token(const Command& self, Args args) {
  std::size_t n = 0;
  // N must parse as an unsigned size and be at most 4096.
  if (args.size() != 1 || std::sscanf(std::string(args[0]).c_str(), "%zu", &n) != 1 || n > 4096) {
    return usage(self);
  }
  write_line(screen::random_token(n));
  return 0;
}

constexpr Command kGlueCommands[] = {
    {"helper-path", "", run_helper_path},
    {"helper-list", "", run_helper_list},
    {"helper-probe", "", run_helper_probe},
    {"helper-view", "", run_helper_view},
    {"random-token", "N", run_random_token},
    {"share-bar-pos", "X Y W H S", run_share_bar_pos},
    {"thumb", "PATH --cache DIR", run_thumb},
    {"preview", "PATH", run_preview},
    {"prune-thumbs", "DIR", run_prune_thumbs},
};

}  // namespace

std::span<const Command> glue_commands() { return kGlueCommands; }

}  // namespace tool
