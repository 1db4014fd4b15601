// The app's glue group: the thumbnail cache, the gallery preview, the media-helper runs and
// the share bar's place, each as the app runs it but without a window.
#include <filesystem>
#include <string>

#include "app/pickers/thumbs.h"
#include "core/image/image.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

std::string size_text(const pickers::Encoded& e) {
  auto img = image::decode(e.bytes, image::DecodeOptions{.limits = {.max_bytes = UINT64_MAX}});
  if (!img) return "?x?";
  return std::to_string(img->w) + "x" + std::to_string(img->h);
}

std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// thumb PATH --cache DIR: the name check, then the cached thumbnail.
int run_thumb(const Command& self, Args args) {
  if (args.size() != 3 || args[1] != "--cache") return usage(self);
  const std::string path(args[0]);
  const std::string name = last_component(path);
  if (name.empty() || !pickers::is_image_name(name)) {
    write_line("403");
    return 0;
  }
  auto thumb = pickers::cached_thumbnail(std::string(args[2]), path);
  if (!thumb) {
    write_line("415 " + thumb.error().display());
    return 0;
  }
  write_line("200 " + thumb->image.type + " " + size_text(thumb->image) +
             (thumb->hit ? " hit" : " made"));
  return 0;
}

int run_preview(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto preview = pickers::preview_image(std::string(args[0]));
  if (!preview) return tool::fail(preview.error());
  write_line(preview->type + " " + size_text(*preview));
  return 0;
}

int run_prune_thumbs(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  pickers::prune_thumbs(std::string(args[0]));
  return 0;
}

constexpr Command kGlueCommands[] = {
    {"thumb", "PATH --cache DIR", run_thumb},
    {"preview", "PATH", run_preview},
    {"prune-thumbs", "DIR", run_prune_thumbs},
};

}  // namespace

std::span<const Command> glue_commands() { return kGlueCommands; }

}  // namespace tool
