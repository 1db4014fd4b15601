/*
 * Wires up the view sub-command. run creates the toolkit context and starts the detached "decode"
 * and "stdin" threads, which share a DecodeShared, a FrameQueue and a Poster through shared
 * pointers. It then runs the window loop on the calling thread. Records flow from stdin_thread
 * into the bounded queue, and decode_thread turns them into pictures in the frame slot and posts
 * Frame; both threads write event lines through the same Output. The font helpers read each Noto
 * file once into a FontPlan, and install_fonts bakes only the glyphs the texts need into the
 * atlas.
 */
#include "screen-helper/viewer/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/media_header.h"
#include "screen-helper/codec/select.h"
#include "base/json/reader.h"
#include "screen-helper/pipe/record.h"
#include "screen-helper/viewer/window.h"

namespace viewer {
namespace {

const json::Value& key_event() {
  // Allocated once and never deleted, so no destructor runs for it at exit while a detached thread
  // may still be emitting it.
  static const json::Value* const event = new json::Value(json::Value::Object{{"ev", "key"}});
  return *event;
}

// Big-endian u64 from the first 8 bytes of `b`, which must hold at least 8: bytes 00 00 00 00 00
// 00 01 02 give 258.
std::uint64_t be64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// Size of every font in points; install_fonts multiplies it by pixels_per_point, so 2.0 bakes
// 30-pixel glyphs.
constexpr float kFontPixels = 15.0f;

// A thread of the viewer, never joined. Without threads the viewer cannot work at all.
void start_thread(const char* name, std::function<void()> body) {
  // std::thread throws std::system_error when it cannot start; the message goes straight to fd 2
  // with write, and _exit(1) ends the process without running exit handlers.
  try {
    std::thread t(std::move(body));
    pthread_setname_np(t.native_handle(), name);
    t.detach();
  } catch (const std::system_error& e) {
    const std::string text = std::string("Error: hilo: ") + e.what() + "\n";
    (void)!write(2, text.data(), text.size());
    _exit(1);
  }
}

// The whole file, or nothing when it cannot be opened or a read fails; an empty file gives an
// empty vector, which add_font rejects.
std::optional<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  // The fstat size only reserves room; reading goes on to end of file whatever it said.
  if (fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  close(fd);
  return bytes;
}

}  // namespace

std::string font_folder() {
  const char* env = std::getenv("VOKRA_SCREEN_FONTS");
  // An unset variable or one that is not valid UTF-8 falls back to the system folder.
  if (env && json::is_valid_utf8(env)) return env;
  return "/usr/share/fonts";
}

bool add_font(FontPlan& plan, std::string name, const std::string& path, int face,
              FontFamily family, bool first) {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  // A path already in either family reuses its bytes: plan_fonts adds the CJK collection three
  // times with different faces, but it is read only once.
  for (const auto* list : {&plan.proportional, &plan.sb}) {
    for (const FontFile& f : *list) {
      if (f.path == path) bytes = f.bytes;
    }
  }
  if (!bytes) {
    auto read = read_whole(path);
    // An unreadable or empty file is skipped, reported only through the false result.
    if (!read || read->empty()) return false;
    bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*read));
  }
  auto& list = family == FontFamily::sb ? plan.sb : plan.proportional;
  FontFile f{std::move(name), std::move(bytes), face, path};
  // `first` puts the file ahead of any already listed, so its glyphs win over theirs.
  if (first) {
    list.insert(list.begin(), std::move(f));
  } else {
    list.push_back(std::move(f));
  }
  return true;
}

FontPlan plan_fonts(const std::string& folder) {
  FontPlan plan;
  const std::string noto = folder + "/truetype/noto/";
  const std::string cjk = folder + "/opentype/noto/NotoSansCJK-Regular.ttc";
  add_font(plan, "ui", noto + "NotoSans-Regular.ttf", 0, FontFamily::proportional, true);
  add_font(plan, "ui-sb", noto + "NotoSans-Bold.ttf", 0, FontFamily::sb, true);
  add_font(plan, "cjk-sc", cjk, 2, FontFamily::proportional, false);
  add_font(plan, "cjk-jp", cjk, 0, FontFamily::proportional, false);
  add_font(plan, "cjk-kr", cjk, 1, FontFamily::proportional, false);
  add_font(plan, "hi", noto + "NotoSansDevanagari-Regular.ttf", 0, FontFamily::proportional,
           false);
  // Appends to sb every proportional font whose name sb lacks. With all files readable, sb ends as
  // ui-sb, ui, cjk-sc, cjk-jp, cjk-kr, hi, so characters the bold face lacks come from the regular
  // ones; "ui" differs in name from "ui-sb", so the regular face is copied too.
  for (const FontFile& f : plan.proportional) {
    bool held = false;
    for (const FontFile& s : plan.sb) held = held || s.name == f.name;
    if (!held) plan.sb.push_back(f);
  }
  return plan;
}

Fonts install_fonts(ImFontAtlas& atlas, const FontPlan& plan, const std::string& text,
                    std::vector<ImWchar>& ranges, float pixels_per_point) {
  atlas.Clear();
  ImFontGlyphRangesBuilder builder;
  // The default ranges plus every character of `text`; glyphs outside both are not baked.
  builder.AddRanges(atlas.GetGlyphRangesDefault());
  builder.AddText(text.data(), text.data() + text.size());
  ImVector<ImWchar> built;
  builder.BuildRanges(&built);
  // The atlas keeps a pointer into `ranges`, not a copy, so the caller's vector must stay
  // unchanged until the atlas is rebuilt.
  ranges.assign(built.begin(), built.end());

  auto add_family = [&](const std::vector<FontFile>& files) -> ImFont* {
    ImFont* font = nullptr;
    for (const FontFile& f : files) {
      ImFontConfig config;
      config.FontNo = f.face;
      // The first file creates the font and each later one merges into it, with a glyph already
      // present kept, so list order decides which file draws a shared character.
      config.MergeMode = font != nullptr;
      config.OversampleH = 2;
      // The plan keeps the bytes (a collection of CJK faces is 20 MB): the atlas borrows them.
      config.FontDataOwnedByAtlas = false;
      ImFont* added = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(f.bytes->data()),
                                                 static_cast<int>(f.bytes->size()),
                                                 kFontPixels * pixels_per_point, &config,
                                                 ranges.data());
      if (!font) font = added;
    }
    return font;
  };
  Fonts fonts;
  fonts.ui = add_family(plan.proportional);
  fonts.sb = add_family(plan.sb);
  // No proportional font falls back to the toolkit's built-in one; no sb font reuses ui.
  if (!fonts.ui) fonts.ui = atlas.AddFontDefault();
  if (!fonts.sb) fonts.sb = fonts.ui;
  atlas.Build();
  return fonts;
}

void emit_event(const json::Value& event, helper_pipe::Output& out) {
  (void)out.write_line(event.to_string());
}

void stdin_thread(helper_pipe::Stdin& in, FrameQueue& queue, Poster& poster,
                  helper_pipe::Output& out) {
  for (;;) {
    auto record = in.read_record();
    // Ends on a read error (an oversized record included) or at end of input.
    if (!record || !*record) break;
    switch ((*record)->kind) {
      case helper_pipe::kVideo:
        // try_send does not block: when the queue is full or closed, the frame is dropped and a
        // key line is written, one per refused frame.
        if (!queue.try_send(std::move((*record)->payload))) emit_event(key_event(), out);
        break;
      case helper_pipe::kJson:
        // A payload that is not one JSON value is dropped without a line.
        if (auto value = read_command((*record)->payload)) {
          poster.post({.kind = ViewerUserEvent::Kind::Command, .command = std::move(*value)});
        }
        break;
      default:
        break;
    }
  }
  // Closing lets decode_thread drain what is queued and then return; Quit tells the window to end.
  queue.close();
  poster.post({.kind = ViewerUserEvent::Kind::Quit});
}

void decode_thread(const DecoderOpener& open, FrameQueue& queue, Poster& poster,
                   DecodeShared& shared, helper_pipe::Output& out) {
  auto decoder = open ? open() : codec::open_decoder();
  if (!decoder) {
    emit_event(json::Value(json::Value::Object{{"ev", "error"}, {"msg", decoder.error().display()}}),
               out);
    // Closing makes stdin_thread's later try_send calls fail, so every later frame gets a key
    // line.
    queue.close();
    poster.post({.kind = ViewerUserEvent::Kind::Quit});
    return;
  }
  auto log = base::log::get("vokra_screen::viewer");
  bool waiting_for_key = false;
  // receive blocks until a payload arrives and yields nothing once the queue is closed and empty.
  while (auto payload = queue.receive()) {
    // The count left after this take: with 4 queued and the queue closed, the decoder sees 3, 2,
    // 1, 0.
    shared.queue.store(static_cast<std::uint32_t>(queue.queued()), std::memory_order_relaxed);
    if (payload->size() < base::kMediaHeaderSize) continue;
    // After an error, only key frames reach the decoder; byte 16 of the header is zero for a frame
    // written with key false, and those are skipped unseen.
    if (waiting_for_key && (*payload)[16] == 0) continue;
    const std::span<const std::uint8_t> bytes(*payload);
    const LastFrame frame{.seq = be64(bytes), .capture_us = be64(bytes.subspan(8))};
    auto picture = (*decoder)->decode(bytes.subspan(base::kMediaHeaderSize));
    if (!picture) {
      log->debug("decodificar: {}", picture.error().display());
      // One key line per run of errors: further errors while already waiting add none.
      if (!waiting_for_key) emit_event(key_event(), out);
      waiting_for_key = true;
      continue;
    }
    // No picture leaves the waiting state unchanged, so a key frame without a picture still keeps
    // later non-key frames out.
    if (!*picture) continue;
    // The size is stored before the picture enters the slot, and the last frame is recorded only
    // for access units that produced a picture.
    shared.set_picture_size((*picture)->width, (*picture)->height);
    shared.frame_slot.put(std::move(**picture));
    shared.set_last_frame(frame);
    poster.post({.kind = ViewerUserEvent::Kind::Frame});
    waiting_for_key = false;
  }
}

base::Result<void> run(entry::ViewOptions options, Seams seams) {
  // Fails before any thread starts or any toolkit state exists.
  if (auto loop = EventLoop::create(); !loop) return loop;
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  if (options.dark) {
    ImGui::StyleColorsDark();
  } else {
    ImGui::StyleColorsLight();
  }
  // The lambdas capture these shared pointers by value, which keeps the objects alive for the
  // detached threads after run returns.
  auto shared = std::make_shared<DecodeShared>();
  auto queue = std::make_shared<FrameQueue>(kFrameQueueCapacity);
  auto poster = std::make_shared<SdlPoster>();
  helper_pipe::Output* out = seams.out ? seams.out : &helper_pipe::output();
  start_thread("decode", [=, open = seams.open_decoder] {
    decode_thread(open, *queue, *poster, *shared, *out);
  });
  start_thread("stdin", [=, fd = seams.input_fd] {
    helper_pipe::Stdin in(fd);
    stdin_thread(in, *queue, *poster, *out);
  });
  {
    // The app lives in this block so it is destroyed before the toolkit context it uses.
    ViewerApp app(std::move(options), shared, seams.now);
    app.out = out;
    app.font_plan = plan_fonts(font_folder());
    if (seams.create_context) app.create_context = seams.create_context;
    // Blocks until the window loop ends; the pipe threads are not waited for.
    run_loop(app);
  }
  ImGui::DestroyContext();
  return {};
}

}  // namespace viewer
