// The texts of the update banner for an update state; null while it is hidden.
import { translate } from "../i18n.svelte.js";

export const percent = (done, total) => Math.round(((Number(done) || 0) * 100) / Math.max(1, Number(total) || 0));

export function updateNote(u) {
  const state = u?.state;
  if (!["available", "downloading", "ready"].includes(state)) return null;
  const important = (state === "available" || state === "ready") && u.important === true;
  const version = u.version ?? "";
  const title = (important ? translate("update_important_short", "Important update") : translate("update_new_short", "New version")) + " " + version;
  let sub = "";
  if (state === "downloading") sub = translate("update_downloading", "Downloading %1$s… %2$s", version, percent(u.done, u.total) + " %");
  else if (state === "available" && u.kind) sub = translate("update_getting", "Getting it ready…");
  let button = null;
  if (state === "ready") button = { action: "install", label: translate("update_install_short", "Install") };
  else if (state === "available" && !u.kind) button = { action: "download", label: translate("update_download_short", "Download") };
  return { important, title, sub, button };
}
