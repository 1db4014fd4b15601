// The person-fix dialog's choices: whether the person looks like a second entry of someone,
// and whom it is merged into.
import { sameName } from "../state.svelte.js";

// Live persons other than the target, never the AI, in snapshot order.
export const candidates = (live, targetId) => (live ?? []).filter((p) => p.id !== targetId && p.role !== "ia");

export function initialMode(target, live) {
  if (!target) return "remove";
  return candidates(live, target.id).some((p) => sameName(p.name, target.name)) ? "merge" : "remove";
}

export function mergeTarget(target, live, me) {
  if (!target) return "";
  const list = candidates(live, target.id);
  const twin = list.find((p) => sameName(p.name, target.name));
  if (twin) return twin.id;
  if (list.some((p) => p.id === me)) return me;
  return list[0]?.id ?? "";
}
