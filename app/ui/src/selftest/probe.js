// The layout probe: at three window sizes, with the details panel and a thread open and closed,
// no scrolling container scrolls sideways and the composer lies inside the window, at least
// 200 px wide.
import { app, openThread } from "../state.svelte.js";
import { shellOp } from "../shell/core.js";
import { log } from "./loader.js";

export const SIZES = [
  [1600, 1000],
  [1280, 820],
  [920, 640],
];

const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

// The checks at the current viewport: a list of {ok, what}.
export function checkLayout(step) {
  const out = [];
  for (const el of document.querySelectorAll(".scroll, .win *")) {
    if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== "visible") {
      out.push({ ok: false, what: `${step} desborde ${el.className} ${el.scrollWidth}>${el.clientWidth}` });
    }
  }
  const composer = document.querySelector(".composer");
  if (!composer) {
    out.push({ ok: false, what: `${step} sin compositor` });
  } else {
    const r = composer.getBoundingClientRect();
    const inside = r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && r.width >= 200;
    out.push({ ok: inside, what: `${step} compositor ${Math.round(r.left)},${Math.round(r.right)} ancho ${Math.round(r.width)}` });
  }
  if (out.every((c) => c.ok)) out.push({ ok: true, what: `${step} ${innerWidth}x${innerHeight}` });
  return out;
}

// The message whose thread the probe opens: one holding a thread, else the newest.
const threadRoot = () => (app.msgs.find((m) => m.replies > 0) ?? app.msgs.at(-1))?.id ?? "";

// Puts the side panel in the state of one probe step and waits for it to be drawn.
export async function showSide(side) {
  if (side === "thread") {
    const root = threadRoot();
    if (root) await openThread(root);
  } else {
    app.side = side;
    app.threadRoot = "";
  }
  await frame();
}

export async function runProbe() {
  await new Promise((r) => setTimeout(r, 2500));
  let all = true;
  for (const [w, h] of SIZES) {
    await shellOp("window/set_size", { width: w, height: h }).catch(() => {});
    for (let i = 0; i < 40 && (innerWidth !== w || innerHeight !== h); i++) await new Promise((r) => setTimeout(r, 50));
    for (const side of ["", "details", "thread"]) {
      await showSide(side);
      if (side === "thread" && app.side !== "thread") {
        all = false;
        await log(`PROBE MAL ${w}x${h} sin hilo`);
        continue;
      }
      for (const c of checkLayout(`${w}x${h} ${side || "sin panel"}`)) {
        if (!c.ok) all = false;
        await log(`PROBE ${c.ok ? "ok" : "MAL"} ${c.what}`);
      }
    }
  }
  await showSide("");
  await log("PROBE FIN " + (all ? "BIEN" : "FALLA"));
}
