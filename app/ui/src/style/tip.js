// Tooltips: the page's titles shown by one element of our own, 600 ms after the pointer
// settles, so the webview's own tooltip never shows.
const DELAY = 600;
const EDGE = 8;
const GAP = 6;

// Where the tooltip goes for an element's box: centred, kept EDGE from both sides, GAP below,
// or above when below would come closer than EDGE to the bottom.
export function placeTip(box, tip, view) {
  let left = box.left + box.width / 2 - tip.width / 2;
  left = Math.max(EDGE, Math.min(left, view.width - EDGE - tip.width));
  let top = box.bottom + GAP;
  if (top + tip.height > view.height - EDGE) top = box.top - GAP - tip.height;
  return { left, top };
}

export function installTips() {
  if (document.querySelector("body > .tip")) return;
  const tip = document.createElement("div");
  tip.className = "tip";
  tip.setAttribute("role", "tooltip");
  tip.hidden = true;
  document.body.append(tip);
  let current = null;
  let timer = 0;

  const hide = () => {
    clearTimeout(timer);
    tip.hidden = true;
  };
  const show = (el) => {
    if (current !== el || !el.isConnected || document.body.classList.contains("rows-dragging")) return;
    tip.textContent = el.dataset.tip;
    tip.hidden = false;
    const at = placeTip(el.getBoundingClientRect(), tip.getBoundingClientRect(), { width: innerWidth, height: innerHeight });
    tip.style.left = at.left + "px";
    tip.style.top = at.top + "px";
  };

  document.addEventListener("pointerover", (e) => {
    const titled = e.target.closest?.("[title]");
    if (titled && titled.getAttribute("title")) {
      const title = titled.getAttribute("title");
      titled.dataset.tip = title;
      if (!titled.hasAttribute("aria-label") && !titled.textContent.trim()) titled.setAttribute("aria-label", title);
      titled.removeAttribute("title");
    }
    const candidate = e.target.closest?.("[data-tip]") ?? null;
    if (candidate === current) return;
    current = candidate;
    hide();
    if (candidate) timer = setTimeout(() => show(candidate), DELAY);
  });
  document.addEventListener("pointerdown", () => { current = null; hide(); }, true);
  document.addEventListener("scroll", () => { current = null; hide(); }, true);
  addEventListener("blur", () => { current = null; hide(); });
}
