// Who the people view lists and what the user may do with each person.
import { app, canRenameAi, hasDevice, isAdmin, myId, twinOf } from "../state.svelte.js";

export const withDevices = (persons) => (persons ?? []).filter((p) => p.active && hasDevice(p.id));
export const withoutDevices = (persons) => (persons ?? []).filter((p) => p.active && p.role !== "ia" && !hasDevice(p.id));

export const canPhoto = (p) => app.avatarsOk === true && (isAdmin() || p.id === myId());
export const canFix = (p) => isAdmin() && p.id !== myId() && p.role !== "ia";
export const canRename = (p) => p.role === "ia" && canRenameAi();

// The same-named person this one may duplicate, when the duplicate button shows for it: only on
// the later of the two.
export function twinToFix(p) {
  if (!canFix(p)) return undefined;
  const twin = twinOf(p.id);
  return twin && (p.created ?? 0) > (twin.created ?? 0) ? twin : undefined;
}
