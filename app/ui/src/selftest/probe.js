// The layout probe: at three window sizes, with the side panel open and closed, no scrolling
// container scrolls sideways and the composer lies inside the window, at least 200 px wide.
import { app } from "../state.svelte.js";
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

export async function runProbe() {
  await new Promise((r) => setTimeout(r, 2500));
  let all = true;
  for (const [w, h] of SIZES) {
    await shellOp("window/set_size", { width: w, height: h }).catch(() => {});
    for (const side of ["", "details"]) {
      app.side = side;
      await frame();
      for (const c of checkLayout(`${w}x${h} ${side || "sin panel"}`)) {
        if (!c.ok) all = false;
        await log(`PROBE ${c.ok ? "ok" : "MAL"} ${c.what}`);
      }
    }
  }
  app.side = "";
  await log("PROBE FIN " + (all ? "BIEN" : "FALLA"));
}
