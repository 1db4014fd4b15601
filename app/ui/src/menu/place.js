// Where the context menu goes: 6 px inside the window, flipped upwards when it would run past
// the bottom.
export const MENU_EDGE = 6;

export function placeMenu(x, y, w, h, width, height) {
  const left = Math.max(MENU_EDGE, Math.min(x, width - w - MENU_EDGE));
  let top = y + h > height - MENU_EDGE ? y - h : y;
  return { x: left, y: Math.max(MENU_EDGE, top) };
}

const usable = (item) => item && !item.sep && !item.disabled;

export const firstUsable = (items) => items.findIndex(usable);

// The next usable item from `at` in direction `step` (+1 or -1), wrapping; -1 when none.
export function stepUsable(items, at, step) {
  const n = items.length;
  for (let i = 1; i <= n; i++) {
    const j = (((at + step * i) % n) + n) % n;
    if (usable(items[j])) return j;
  }
  return -1;
}
