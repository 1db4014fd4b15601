/*
 * Draws the viewer's interface with Dear ImGui. A backdrop and the placed video go on the
 * background list, a dim layer and a centred status card appear for every state but Live, and a
 * toolbar slides in at the top. draw_overlay is the per-pass entry: it measures the time since its
 * last pass and feeds it to animate_bool, which moves named values between 0 and 1 and asks for
 * repaints through repaint_after while they change. Each panel is a fixed-size area whose draw
 * list is split, so its rounded panel, drawn last, lands beneath the content. Texts come from the
 * options' ui object, with built-in fallbacks.
 */
#include "screen-helper/viewer/overlay.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "screen-helper/video/renderer.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;

// A text whose key is looked up in options.ui; the fallback is used when the key is missing or not
// a string.
struct Text {
  const char* key;
  const char* fallback;
};
constexpr Text kConnecting{"connecting", "Connecting\u2026"};
constexpr Text kPaused{"paused", "Paused"};
constexpr Text kLost{"lost", "Connection lost \u00b7 reconnecting\u2026"};
constexpr Text kEnded{"ended", "Sharing has ended"};
constexpr Text kClose{"close", "Close"};
constexpr Text kViewOnly{"view_only", "View only"};
constexpr Text kLatency{"latency", "Delay from their screen to yours"};
constexpr Text kFullscreen{"fullscreen", "Full screen"};
constexpr Text kExitFullscreen{"exit_fullscreen", "Exit full screen"};
// texts_in_use joins all of these with the title and the readout characters.
constexpr Text kAllTexts[] = {kConnecting, kPaused,  kLost,       kEnded,          kClose,
                              kViewOnly,   kLatency, kFullscreen, kExitFullscreen};

// Highest opacity, out of 255, of the black layer behind the status card.
constexpr float kDimAlpha = 110.0f;
// Seconds for the card and the toolbar to fade fully in or out.
constexpr float kCardFade = 0.2f;
constexpr float kBarFade = 0.18f;
// A pointer whose second coordinate is below this keeps the toolbar wanted.
constexpr float kBarZone = 80.0f;
// The toolbar stays wanted this long after start, and lingers kBarLinger after it was last wanted.
constexpr auto kBarAtStart = 4s;
constexpr auto kBarLinger = 2500ms;
constexpr float kRadius = 18.0f;
const ImVec2 kCardMargin{22, 16};
const ImVec2 kBarMargin{14, 8};
constexpr float kItemGap = 8.0f;  // the toolkit's default spacing between items

std::string text_of(const ViewerApp& app, const Text& t) {
  return ui_text(app.options.ui, t.key, t.fallback);
}

// Palette bytes are premultiplied; the toolkit's colours are straight.
ImU32 col(const Palette::Rgba& c, float alpha = 1.0f) {
  // Divides each channel by alpha and rounds, capping at 255: premultiplied 100 at alpha 200
  // becomes 128. A zero alpha gives 0 instead of dividing by zero, and the alpha argument scales
  // only the output alpha.
  const float a = c[3] / 255.0f;
  auto straight = [&](std::uint8_t v) {
    return c[3] == 0 ? 0 : static_cast<int>(std::min(255.0f, v / a + 0.5f));
  };
  const int out_a = static_cast<int>(std::clamp(c[3] * alpha, 0.0f, 255.0f));
  return IM_COL32(straight(c[0]), straight(c[1]), straight(c[2]), out_a);
}

ImFont* family(const ViewerApp& app, bool semibold) {
  // Falls back from semibold to regular to the current ImGui font, so drawing works before any
  // fonts are installed.
  if (semibold && app.fonts.sb) return app.fonts.sb;
  if (app.fonts.ui) return app.fonts.ui;
  return ImGui::GetFont();
}

ImVec2 measure(ImFont* font, float size, const std::string& s) {
  // A wrap width of 0 means no wrapping.
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
}

void draw_text(ImDrawList* dl, ImFont* font, float size, ImVec2 at, ImU32 c, const std::string& s) {
  dl->AddText(font, size, at, c, s.data(), s.data() + s.size());
}

void tooltip(const std::string& s) {
  // Must follow the item it describes; it shows only while that item is hovered.
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::EndTooltip();
}

// A rounded panel with a soft shadow (offset (0, 4), blur 16, black alpha 60) and a 1-point
// outline, drawn under the content of its area.
void draw_panel(ImDrawList* dl, ImVec2 a, ImVec2 b, const Palette& p, float alpha) {
  // A full-screen clip lets the shadow spread outside the area's own bounds.
  dl->PushClipRectFullScreen();
  constexpr int kSteps = 8;
  // Eight rectangles from widest to narrowest, each with an eighth of the shadow alpha, so
  // overlaps darken towards the panel; the outermost grows by 8 points.
  for (int i = kSteps; i >= 1; --i) {
    const float grow = 16.0f * i / kSteps / 2.0f;
    dl->AddRectFilled({a.x - grow, a.y + 4 - grow}, {b.x + grow, b.y + 4 + grow},
                      IM_COL32(0, 0, 0, static_cast<int>(60.0f / kSteps * alpha)),
                      kRadius + grow);
  }
  dl->AddRectFilled(a, b, col(p.panel, alpha), kRadius);
  dl->AddRect(a, b, col(p.outline, alpha), kRadius, 0, 1.0f);
  dl->PopClipRect();
}

void draw_spinner(ViewerApp& app, ImDrawList* dl, ImVec2 centre, float size, ImU32 c) {
  const double t = std::chrono::duration<double>(app.now() - app.started_at).count();
  // The arc start advances 6 radians a second from started_at, wrapped to a full turn, and the arc
  // spans 4.5 radians.
  const float start = static_cast<float>(std::fmod(t * 6.0, 2 * M_PI));
  dl->PathArcTo(centre, size / 2 - 1.5f, start, start + 4.5f, 24);
  dl->PathStroke(c, 0, 2.5f);
  // Asks for the next pass within 33 ms so the spinner keeps turning without input.
  repaint_after(app, 33ms);
}

// Begins a borderless, backgroundless area of the exact size at `pos` (by `pivot`), with its
// draw list split so that the panel goes under the content.
ImDrawList* begin_area(const char* id, ImVec2 pos, ImVec2 pivot, ImVec2 size) {
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Content goes to channel 1 now; end_area later draws the panel into channel 0, which merges
  // underneath.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  return dl;
}

// Must pair with begin_area: it ends the window and pops the three style variables that begin_area
// pushed.
void end_area(ImDrawList* dl, const Palette& p, float alpha) {
  dl->ChannelsSetCurrent(0);
  const ImVec2 a = ImGui::GetWindowPos();
  const ImVec2 s = ImGui::GetWindowSize();
  draw_panel(dl, a, {a.x + s.x, a.y + s.y}, p, alpha);
  dl->ChannelsMerge();
  ImGui::End();
  ImGui::PopStyleVar(3);
}

const Palette& palette_of(const ViewerApp& app) {
  return app.options.dark ? Palette::dark() : Palette::light();
}

}  // namespace

const Palette& Palette::light() {
  // A function-local static, built on the first call and shared by every later caller.
  static const Palette p{{26, 26, 30, 255},  {242, 242, 242, 242}, {27, 27, 31, 255},
                         {92, 92, 102, 255}, {0, 120, 212, 255},   {209, 52, 56, 255},
                         {0, 0, 0, 30}};
  return p;
}
const Palette& Palette::dark() {
  static const Palette p{{16, 16, 18, 255},    {34, 34, 37, 238},  {243, 243, 245, 255},
                         {168, 168, 176, 255}, {76, 163, 240, 255}, {232, 72, 72, 255},
                         {28, 28, 28, 28}};
  return p;
}

std::string ui_text(const json::Value& ui, std::string_view key, std::string_view fallback) {
  if (ui.is_object()) {
    // A non-object ui or a non-string value gives the fallback; an empty string is kept as it is.
    if (const json::Value* v = ui.find(key); v && v->is_string()) return std::string(v->as_string());
  }
  return std::string(fallback);
}

std::string texts_in_use(const ViewerApp& app) {
  // Digits, space and "ms" cover every latency readout.
  std::string all = app.title + "0123456789 ms";
  for (const Text& t : kAllTexts) all += text_of(app, t);
  return all;
}

Palette::Rgba badge_fill(const Palette::Rgba& accent) {
  Palette::Rgba out;
  for (std::size_t i = 0; i < 4; ++i) {
    // Scales every channel, alpha included, by 0.16 with round-half-up, so the result stays
    // premultiplied; 100 becomes 16.
    out[i] = static_cast<std::uint8_t>(std::clamp(std::floor(accent[i] * 0.16 + 0.5), 0.0, 255.0));
  }
  return out;
}

std::string latency_text(double ms) {
  // Written as !(ms > 0) so that NaN also becomes 0 ms.
  if (!(ms > 0)) ms = 0;
  return std::to_string(std::llround(ms)) + " ms";
}

float animate_bool(ViewerApp& app, const std::string& name, bool target, float duration,
                   float step_s) {
  // A new name starts at its target, so nothing fades on its first pass.
  auto [it, added] = app.animations.try_emplace(name, target ? 1.0f : 0.0f);
  if (added) return it->second;
  // The step is capped at 0.1 s, so after a long gap the card's 0.2 s fade moves at most halfway.
  const float delta = std::min(step_s, 0.1f) / duration;
  it->second = std::clamp(it->second + (target ? delta : -delta), 0.0f, 1.0f);
  // While between 0 and 1, asks for an immediate repaint so the fade continues.
  if (it->second > 0.0f && it->second < 1.0f) repaint_after(app, Clock::duration::zero());
  return it->second;
}

void repaint_after(ViewerApp& app, Clock::duration delay) {
  // Keeps the shortest delay asked for; the first request sets it.
  if (!app.repaint_after || delay < *app.repaint_after) app.repaint_after = delay;
}

void draw_status_card(ViewerApp& app, const std::string& text, const std::string* close,
                      float alpha) {
  const Palette& p = palette_of(app);
  // The spinner shows only while connecting or reconnecting.
  const bool spinner = app.state == ViewerState::Connecting || app.state == ViewerState::Lost;
  ImFont* sb = family(app, true);
  ImFont* ui = family(app, false);
  const ImVec2 text_size = measure(sb, 15.0f, text);
  ImVec2 button{0, 0}, label{0, 0};
  if (close) {
    label = measure(ui, 13.0f, *close);
    // The button is at least 110 by 30 points, or the label plus padding.
    button = {std::max(110.0f, label.x + 16.0f), std::max(30.0f, label.y + 8.0f)};
  }
  // The card is as wide as its widest row; the spinner row adds 18 points plus a 6-point gap.
  const float width = std::max({text_size.x, button.x, spinner ? 18.0f : 0.0f});
  const float height =
      (spinner ? 18.0f + 6.0f : 0.0f) + text_size.y + (close ? 10.0f + button.y : 0.0f);

  const ImVec2 size{width + 2 * kCardMargin.x, height + 2 * kCardMargin.y};
  const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
  ImDrawList* dl = begin_area("center", centre, {0.5f, 0.5f}, size);
  const ImVec2 origin = ImGui::GetWindowPos();
  const float mid = origin.x + size.x / 2;
  float y = origin.y + kCardMargin.y;
  if (spinner) {
    draw_spinner(app, dl, {mid, y + 9.0f}, 18.0f, col(p.accent, alpha));
    y += 18.0f + 6.0f;
  }
  draw_text(dl, sb, 15.0f, {mid - text_size.x / 2, y}, col(p.text, alpha), text);
  y += text_size.y;
  if (close) {
    y += 10.0f;
    const ImVec2 a{mid - button.x / 2, y};
    ImGui::SetCursorScreenPos(a);
    // Clicking Close writes "closed" and ends the process at once with _exit, so destructors and
    // the rest of the pass do not run.
    if (ImGui::InvisibleButton("close", button)) {
      emit_event(json::Value(json::Value::Object{{"ev", "closed"}}), *app.out);
      _exit(0);
    }
    // Drawn after InvisibleButton claims the area, since the button itself draws nothing.
    dl->AddRectFilled(a, {a.x + button.x, a.y + button.y}, col(p.accent, alpha), 6.0f);
    draw_text(dl, ui, 13.0f, {mid - label.x / 2, y + (button.y - label.y) / 2},
              IM_COL32(255, 255, 255, static_cast<int>(255 * alpha)), *close);
  }
  end_area(dl, p, alpha);
}

void draw_view_only_badge(ViewerApp& app, const std::string& text, float alpha) {
  const Palette& p = palette_of(app);
  ImFont* ui = family(app, false);
  const ImVec2 s = measure(ui, 12.5f, text);
  const ImVec2 a = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The text gets 8 points on each side and 2 above and below, filled with the faded accent from
  // badge_fill.
  dl->AddRectFilled(a, {a.x + s.x + 16, a.y + s.y + 4}, col(badge_fill(p.accent), alpha), 9.0f);
  draw_text(dl, ui, 12.5f, {a.x + 8, a.y + 2}, col(p.accent, alpha), text);
  // Dummy moves the layout past the badge, which the draw-list calls do not do.
  ImGui::Dummy({s.x + 16, s.y + 4});
}

void draw_toolbar(ViewerApp& app, float alpha) {
  const Palette& p = palette_of(app);
  ImFont* sb = family(app, true);
  ImFont* ui = family(app, false);
  const std::string badge = text_of(app, kViewOnly);
  const ImVec2 title = measure(sb, 14.0f, app.title);
  const ImVec2 badge_text = measure(ui, 12.5f, badge);
  const ImVec2 badge_size{badge_text.x + 16, badge_text.y + 4};
  std::optional<std::string> readout;
  ImVec2 readout_size{0, 0};
  if (app.last_latency_ms) {
    readout = latency_text(*app.last_latency_ms);
    readout_size = measure(ui, 12.5f, *readout);
  }
  // Left to right: dot, title, 4 points, badge, readout, 6 points, button.
  std::vector<ImVec2> items = {{10, 10}, title, {4, 0}, badge_size};
  // The readout is present only once a report has given a median.
  if (readout) items.push_back(readout_size);
  items.push_back({6, 0});
  items.push_back({22, 22});
  float width = 0, height = 0;
  for (const ImVec2& i : items) {
    width += i.x;
    height = std::max(height, i.y);
  }
  // Gaps fall between items only, so there is one fewer than the items.
  width += kItemGap * static_cast<float>(items.size() - 1);

  const ImVec2 size{width + 2 * kBarMargin.x, height + 2 * kBarMargin.y};
  const float w = app.animations["bar"];
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Anchored at the top centre; as the bar animation goes from 0 to 1, its top moves from 2 to 12
  // points below the viewport top.
  ImDrawList* dl = begin_area("bar", {vp->Pos.x + vp->Size.x / 2, vp->Pos.y + 12 - 10 * (1 - w)},
                              {0.5f, 0.0f}, size);
  const ImVec2 origin = ImGui::GetWindowPos();
  float x = origin.x + kBarMargin.x;
  const float mid_y = origin.y + kBarMargin.y + height / 2;
  // place centres each slot on the row's middle, sets the cursor there for ImGui items and
  // advances by width plus gap; calls must follow the order of items so the total width matches.
  auto place = [&](ImVec2 s) {
    ImGui::SetCursorScreenPos({x, mid_y - s.y / 2});
    const ImVec2 at{x, mid_y - s.y / 2};
    x += s.x + kItemGap;
    return at;
  };

  const ImVec2 dot = place({10, 10});
  ImGui::Dummy({10, 10});
  // The dot takes the live colour only in Live.
  dl->AddCircleFilled({dot.x + 5, dot.y + 5}, 4.5f,
                      col(app.state == ViewerState::Live ? p.live : p.muted, alpha));
  const ImVec2 t = place(title);
  draw_text(dl, sb, 14.0f, t, col(p.text, alpha), app.title);
  place({4, 0});
  // The badge draws itself at the cursor that place has just set.
  place(badge_size);
  draw_view_only_badge(app, badge, alpha);
  if (readout) {
    const ImVec2 r = place(readout_size);
    ImGui::Dummy(readout_size);
    draw_text(dl, ui, 12.5f, r, col(p.muted, alpha), *readout);
    tooltip(text_of(app, kLatency));
  }
  place({6, 0});
  const ImVec2 b = place({22, 22});
  const bool clicked = ImGui::InvisibleButton("fullscreen", {22, 22});
  // The hover test and tooltip refer to the button just submitted, so they must follow it
  // directly.
  const bool hovered = ImGui::IsItemHovered();
  tooltip(text_of(app, app.is_fullscreen ? kExitFullscreen : kFullscreen));
  const ImU32 icon = col(hovered ? p.accent : p.text, alpha);
  const ImVec2 lo{b.x + 5, b.y + 5}, hi{b.x + 17, b.y + 17};
  // Four corner brackets: bit 0 picks the right side and bit 1 the bottom, with arms pointing
  // inward. In full screen each corner moves 4 points inward and its arms point back out.
  for (int corner = 0; corner < 4; ++corner) {
    const float sx = (corner & 1) ? -1.0f : 1.0f;  // towards the inside along x
    const float sy = (corner & 2) ? -1.0f : 1.0f;
    ImVec2 c{(corner & 1) ? hi.x : lo.x, (corner & 2) ? hi.y : lo.y};
    float dx = 4 * sx, dy = 4 * sy;
    if (app.is_fullscreen) {
      c = {c.x + 4 * sx, c.y + 4 * sy};
      dx = -dx;
      dy = -dy;
    }
    dl->AddLine(c, {c.x + dx, c.y}, icon, 1.6f);
    dl->AddLine(c, {c.x, c.y + dy}, icon, 1.6f);
  }
  // The toggle comes after the icon is drawn, so the change shows from the next pass.
  if (clicked) toggle_fullscreen(app);
  end_area(dl, p, alpha);
}

void draw_overlay(ViewerApp& app) {
  const auto now = app.now();
  // Seconds since the previous pass drive the fades; the first pass uses 0.
  const float step =
      app.last_pass_at ? std::chrono::duration<float>(now - *app.last_pass_at).count() : 0.0f;
  app.last_pass_at = now;
  const Palette& p = palette_of(app);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 a = vp->Pos, b{vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y};
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  // The backdrop goes first on the background list, beneath the video and the dim layer.
  bg->AddRectFilled(a, b, col(p.backdrop));

  app.video_placed = false;
  if (app.video) {
    const auto [pw, ph] = app.shared->picture_size();
    // The video is placed only once a picture size is known and "shown" has been written;
    // video_placed records whether this pass placed it.
    if (pw != 0 && app.shown_sent) {
      const video::Rect r = video::placement({a.x, a.y, b.x, b.y}, pw, ph);
      video::new_callback(*app.video, bg, r);
      app.video_placed = true;
    }
  }

  std::optional<std::string> card;
  std::optional<std::string> close;
  switch (app.state) {
    case ViewerState::Connecting: card = text_of(app, kConnecting); break;
    case ViewerState::Paused: card = text_of(app, kPaused); break;
    case ViewerState::Lost: card = text_of(app, kLost); break;
    case ViewerState::Ended:
      card = text_of(app, kEnded);
      close = text_of(app, kClose);
      break;
    case ViewerState::Live: break;
  }
  // The card's fade is advanced every pass, but the card is drawn only while a state asks for it,
  // so on Live it vanishes at once.
  const float t = animate_bool(app, "msg", card.has_value(), kCardFade, step);
  if (card) {
    const int dim = static_cast<int>(std::clamp(t * kDimAlpha, 0.0f, 255.0f));
    bg->AddRectFilled(a, b, IM_COL32(0, 0, 0, dim));
    draw_status_card(app, *card, close ? &*close : nullptr,
                     std::isfinite(t) ? std::clamp(t, 0.0f, 1.0f) : 1.0f);
  }

  // A pointer near the top, the first four seconds, or any state but Live renews the toolbar's
  // wanted time.
  if ((app.pointer_pos && app.pointer_pos->second < kBarZone) ||
      now - app.started_at < kBarAtStart || app.state != ViewerState::Live) {
    app.bar_wanted_at = now;
  }
  // The bar stays 2.5 s after the last renewal, then fades out over 0.18 s.
  const bool bar_shown = now - app.bar_wanted_at < kBarLinger;
  const float w = animate_bool(app, "bar", bar_shown, kBarFade, step);
  if (w > 0.01f) {
    draw_toolbar(app, std::clamp(w, 0.0f, 1.0f));
    // While visible, a repaint at least every 300 ms lets the linger time run out without input.
    repaint_after(app, 300ms);
  }
}

}  // namespace viewer
