// The viewer's GUI pass: backdrop, the letterboxed video, the dim layer and status card while
// the stream is not live, and the toolbar that comes up near the top of the window. Texts come
// from the --ui object with English fallbacks; they are data and only ever drawn as text.
//
// Also the helpers Dear ImGui 1.86 lacks: named boolean animations, a rounded panel with a soft
// shadow, a spinner, and repaint-after requests (kept in ViewerApp, acted on by the redraw).
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

#include "base/json/value.h"
#include "screen-helper/viewer/window.h"

namespace viewer {

// The text stored under `key` when it is a JSON string (an empty one too), else `fallback`.
std::string ui_text(const json::Value& ui, std::string_view key, std::string_view fallback);

// Every text the overlay may draw with these options and title: the characters the fonts bake.
std::string texts_in_use(const ViewerApp& app);

// The badge's fill: each byte of the accent × 0.16, rounded.
Palette::Rgba badge_fill(const Palette::Rgba& accent);
// The readout: max(0, round(ms)) and " ms"; NaN reads 0.
std::string latency_text(double ms);

// The toolkit's per-name value in [0, 1] moving towards `target` by the pass's step (capped at
// 0.1 s) over `duration`; a new name starts at its target. Asks for a repaint while moving.
float animate_bool(ViewerApp& app, const std::string& name, bool target, float duration,
                   float step_s);
// Asks the redraw for a repaint after `delay` (the shortest request of a pass wins).
void repaint_after(ViewerApp& app, Clock::duration delay);

void draw_overlay(ViewerApp& app);
void draw_status_card(ViewerApp& app, const std::string& text, const std::string* close,
                      float alpha);
void draw_toolbar(ViewerApp& app, float alpha);
void draw_view_only_badge(ViewerApp& app, const std::string& text, float alpha);

}  // namespace viewer
