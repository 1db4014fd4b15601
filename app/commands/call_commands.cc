// The call and screen rows that work before any call or share exists: the two state records,
// the recent calls, the media helper's commands and the helper's one-shot "list" and "probe".
#include <cstring>
#include <filesystem>

#include "app/call/commands.h"
#include "app/call/control.h"
#include "app/call/preview.h"
#include "app/call/records.h"
#include "app/call/state.h"
#include "app/commands/bodies.h"
#include "app/commands/error_code.h"
#include "app/screen/commands.h"
#include "app/screen/helper.h"
#include "app/screen/share.h"
#include "app/shell/command_call.h"
#include "base/sync/blocking.h"

namespace commands {
namespace {

// The JSON text answered by commands that have no result.
constexpr std::string_view kNull = "null";

// The error number whose text the system gave, so that the page reads "... (os error N)";
// a text of no error number stays as it is.
std::string os_error_text(const base::Error& e) {
  // Follows the cause chain to its innermost error, whose message is the one matched against the
  // system's texts.
  const base::Error* inner = &e;
  while (inner->cause() != nullptr) inner = inner->cause();
  // Tries each number from 1 to 255 and compares the message with the text strerror_r gives for
  // it. The first equal text returns the number's formatted error text.
  for (int n = 1; n < 256; ++n) {
    char buffer[256];
    if (inner->message() == ::strerror_r(n, buffer, sizeof buffer)) return lib::system_error_text(n);
  }
  // When no number's text matches, the innermost message is returned unchanged.
  return inner->message();
}

// Gives JSON null when the probe is not an object or lacks the key. A failed run or unparsable
// output leaves the probe at its default value, so every member then comes out null.
json::Value member_or_null(const json::Value& probe, std::string_view key) {
  if (!probe.is_object()) return nullptr;
  const json::Value* v = probe.find(key);
  return v ? *v : json::Value(nullptr);
}

// The error_code overload of status makes a missing or unreadable path give false instead of
// throwing.
bool helper_present() {
  std::error_code ec;
  const auto st = std::filesystem::status(screen::helper_path(), ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

Outcome body_call_state(CallContext&, const Args&) { return call::call_view_json(call::snapshot()); }

// "space" is required. open_calls answers both the list and the unknown-space error.
Outcome body_call_open(CallContext& ctx, const Args& args) {
  auto space = args.required<std::string>("space");
  if (!space) return std::unexpected(std::move(space).error());
  return call::open_calls(*ctx.state, *space);
}

// Both arguments are read before either is checked, and "kind"'s error is reported first.
Outcome body_call_device(CallContext&, const Args& args) {
  auto kind = args.required<std::string>("kind");
  auto id = args.required<std::string>("id");
  if (!kind || !id) return std::unexpected(!kind ? kind.error() : id.error());
  call::set_device(*kind, *id);
  return std::string(kNull);
}

Outcome body_call_noise(CallContext&, const Args& args) {
  auto level = args.required<std::string>("level");
  if (!level) return std::unexpected(std::move(level).error());
  call::set_noise_level(*level);
  return std::string(kNull);
}

Outcome body_call_test_speaker(CallContext&, const Args&) {
  call::test_speaker();
  return std::string(kNull);
}

Outcome body_screen_state(CallContext&, const Args&) {
  std::string out;
  screen::write_share_view(out, screen::share_state());
  return out;
}

// All three are read, then checked in the order space, channel, media, so the first missing one in
// that order is the error.
boost::asio::awaitable<Outcome> body_call_preview(CallContext& ctx, const Args& args) {
  auto space = args.required<std::string>("space");
  auto channel = args.required<std::string>("channel");
  auto media = args.required<std::string>("media");
  if (!space) co_return std::unexpected(std::move(space).error());
  if (!channel) co_return std::unexpected(std::move(channel).error());
  if (!media) co_return std::unexpected(std::move(media).error());
  // The preview coroutine is made first and then awaited, with the arguments moved into it.
  auto previewing = call::preview(*ctx.call.app, std::move(*space), std::move(*channel), std::move(*media));
  co_return co_await std::move(previewing);
}

boost::asio::awaitable<Outcome> body_call_start(CallContext& ctx, const Args& args) {
  call::StartArgs a;
  // Fills the fields through pointers in the order space, channel, media, text, stopping at the
  // first failure. "ring" is checked only after all four.
  for (auto [key, out] : {std::pair{"space", &a.space}, std::pair{"channel", &a.channel},
                          std::pair{"media", &a.media}, std::pair{"text", &a.text}}) {
    auto v = args.required<std::string>(key);
    if (!v) co_return std::unexpected(std::move(v).error());
    *out = std::move(*v);
  }
  auto ring = args.required<std::vector<std::string>>("ring");
  if (!ring) co_return std::unexpected(std::move(ring).error());
  a.ring = std::move(*ring);
  auto starting = call::start_call(*ctx.call.app, *ctx.state, std::move(a));
  co_return co_await std::move(starting);
}

boost::asio::awaitable<Outcome> body_call_join(CallContext& ctx, const Args& args) {
  auto space = args.required<std::string>("space");
  auto msg = args.required<std::string>("msg");
  auto media = args.required<std::string>("media");
  if (!space) co_return std::unexpected(std::move(space).error());
  if (!msg) co_return std::unexpected(std::move(msg).error());
  if (!media) co_return std::unexpected(std::move(media).error());
  auto joining = call::join_call(*ctx.call.app, *ctx.state, std::move(*space), std::move(*msg), std::move(*media));
  co_return co_await std::move(joining);
}

boost::asio::awaitable<Outcome> body_call_leave(CallContext& ctx, const Args&) {
  auto leaving = call::leave_call(*ctx.call.app);
  co_return co_await std::move(leaving);
}

boost::asio::awaitable<Outcome> body_call_decline(CallContext& ctx, const Args& args) {
  auto msg = args.required<std::string>("msg");
  if (!msg) co_return std::unexpected(std::move(msg).error());
  auto declining = call::decline_call(*ctx.call.app, std::move(*msg));
  co_return co_await std::move(declining);
}

// Absent values pass on as empty optionals. The first failing one, in the order mic, cam, hand, is
// reported.
boost::asio::awaitable<Outcome> body_call_set(CallContext& ctx, const Args& args) {
  auto mic = args.optional<bool>("mic");
  auto cam = args.optional<bool>("cam");
  auto hand = args.optional<bool>("hand");
  if (!mic || !cam || !hand) co_return std::unexpected(!mic ? mic.error() : !cam ? cam.error() : hand.error());
  auto setting = call::set_media(*ctx.call.app, *mic, *cam, *hand);
  co_return co_await std::move(setting);
}

// "on" is required and "source" optional, and an error in "on" is reported first.
boost::asio::awaitable<Outcome> body_call_screen(CallContext& ctx, const Args& args) {
  auto on = args.required<bool>("on");
  auto source = args.optional<std::string>("source");
  if (!on) co_return std::unexpected(std::move(on).error());
  if (!source) co_return std::unexpected(std::move(source).error());
  auto sharing = call::share_screen(*ctx.call.app, *on, std::move(*source));
  co_return co_await std::move(sharing);
}

boost::asio::awaitable<Outcome> body_call_cancel_preview(CallContext& ctx, const Args&) {
  auto cancelling = call::cancel_preview(*ctx.call.app);
  co_return co_await std::move(cancelling);
}

// Arguments are checked in the order space, channel, source, text, endedText. The loops fill
// StartArgs through pointers.
boost::asio::awaitable<Outcome> body_screen_start(CallContext& ctx, const Args& args) {
  screen::StartArgs a;
  for (auto [key, out] : {std::pair{"space", &a.space}, std::pair{"channel", &a.channel}}) {
    auto v = args.required<std::string>(key);
    if (!v) co_return std::unexpected(std::move(v).error());
    *out = std::move(*v);
  }
  auto source = args.optional<std::string>("source");
  if (!source) co_return std::unexpected(std::move(source).error());
  a.source = std::move(*source);
  for (auto [key, out] : {std::pair{"text", &a.text}, std::pair{"endedText", &a.ended_text}}) {
    auto v = args.required<std::string>(key);
    if (!v) co_return std::unexpected(std::move(v).error());
    *out = std::move(*v);
  }
  auto starting = screen::screen_start(*ctx.call.app, *ctx.state, std::move(a));
  co_return co_await std::move(starting);
}

boost::asio::awaitable<Outcome> body_screen_stop(CallContext& ctx, const Args&) {
  auto stopping = screen::screen_stop(*ctx.call.app);
  co_return co_await std::move(stopping);
}

boost::asio::awaitable<Outcome> body_screen_sources(CallContext&, const Args&) {
  // run_blocking runs the helper's list off the coroutine. Its output must parse as JSON, which is
  // then written back out as text.
  auto run = co_await base::sync::run_blocking([] { return screen::list_sources_run(); });
  if (!run) co_return std::unexpected("helper: " + os_error_text(run.error()));
  auto parsed = json::Value::from_str(run->out);
  if (!parsed) co_return std::unexpected(parsed.error().display());
  co_return parsed->to_string();
}

// Never fails: a run that fails or prints no JSON only turns decoder, encoder and error into null.
boost::asio::awaitable<Outcome> body_screen_caps(CallContext&, const Args&) {
  auto run = co_await base::sync::run_blocking([] { return screen::probe_run(); });
  json::Value probe;
  if (run) {
    if (auto parsed = json::Value::from_str(run->out)) probe = std::move(*parsed);
  }
  json::Value caps = json::Value::object();
  caps.set("decoder", member_or_null(probe, "decoder"));
  caps.set("encoder", member_or_null(probe, "encoder"));
  caps.set("error", member_or_null(probe, "error"));
  // Checking for the helper's file also touches the file system, so it runs through run_blocking
  // too.
  caps.set("helper", co_await base::sync::run_blocking([] { return helper_present(); }));
  caps.set("os", "linux");
  caps.set("portal", false);
  co_return caps.to_string();
}

}  // namespace commands
