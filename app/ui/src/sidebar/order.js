// The user's own order of channels and of direct conversations: pure functions of the snapshot's
// conversations and the order stored in the settings for the current company.

// The settings key that holds each list kind's order, per company.
export const ORDER_KEYS = Object.freeze({ ch: "channel_order", dm: "dm_order" });

// The conversations of one list kind: "ch" (channels that are neither direct nor archived) or
// "dm" (direct conversations); `order` is the stored list of ids, possibly absent.
export function orderedList(kind, convs, order) {
  const list = (convs ?? []).filter((c) => (kind === "dm" ? c.kind === "dm" : c.kind !== "dm" && !c.archived));
  if (!Array.isArray(order) || order.length === 0) {
    return kind === "dm" ? [...list].sort((a, b) => (b.last_ts ?? 0) - (a.last_ts ?? 0)) : list;
  }
  const byId = new Map(list.map((c) => [c.id, c]));
  const named = [];
  for (const id of order) {
    const c = byId.get(id);
    if (c && !named.includes(c)) named.push(c);
  }
  const rest = list.filter((c) => !named.includes(c)).sort((a, b) => (a.created ?? 0) - (b.created ?? 0));
  return [...named, ...rest];
}

export const archivedList = (convs) => (convs ?? []).filter((c) => c.kind !== "dm" && c.archived);

// The ids of the shown list with `id` moved to `index` (clamped); null when nothing moves.
export function moveToIndex(shownIds, id, index) {
  const from = shownIds.indexOf(id);
  if (from < 0) return null;
  const rest = shownIds.filter((x) => x !== id);
  const at = Math.max(0, Math.min(rest.length, index));
  const next = [...rest.slice(0, at), id, ...rest.slice(at)];
  return next.every((x, i) => x === shownIds[i]) ? null : next;
}

// A copy of the settings with one company's order of one kind replaced.
export function withOrder(settings, kind, space, ids) {
  const key = ORDER_KEYS[kind];
  return { ...settings, [key]: { ...(settings?.[key] ?? {}), [space]: [...ids] } };
}

// The settings with the channel order of `space` set to the shown channels without `id`,
// followed by `id`: where a channel just created goes.
export function putLast(settings, space, shownIds, id) {
  return withOrder(settings, "ch", space, [...shownIds.filter((x) => x !== id), id]);
}

// ---- row drag ---------------------------------------------------------------------------------

export const DRAG_START_PX = 5;
export const EDGE_PX = 40;

export const dragStarted = (dx, dy) => Math.hypot(dx, dy) >= DRAG_START_PX;

// The index the dragged row would take: how many of the other rows ({top, height}) have their
// vertical middle above the pointer.
export const dragTarget = (pointerY, rows) => rows.filter((r) => r.top + r.height / 2 < pointerY).length;

// Where the drop line goes for a target index, in the same coordinates as the rows.
export function dropLineY(index, rows) {
  if (rows.length === 0) return null;
  if (index <= 0) return rows[0].top - 1;
  const before = rows[Math.min(index, rows.length) - 1];
  return before.top + before.height + 1;
}

// The scroll of one animation frame near the list's edges: negative is up.
export function autoscrollStep(pointerY, top, bottom) {
  if (pointerY < top + EDGE_PX) return -Math.ceil((top + EDGE_PX - pointerY) / 4);
  if (pointerY > bottom - EDGE_PX) return Math.ceil((pointerY - (bottom - EDGE_PX)) / 4);
  return 0;
}
