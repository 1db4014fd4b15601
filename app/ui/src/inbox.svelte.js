// Shares handed in by other applications and not yet taken: the list the share dialog reads,
// reloaded on the back end's `share` event.
import { invoke } from "./api.js";
import { listen } from "./shell/core.js";

class Inbox {
  items = $state.raw(Object.freeze([]));
}
export const shareInbox = new Inbox();

export async function refreshInbox() {
  try {
    shareInbox.items = Object.freeze((await invoke("share_pending")) ?? []);
  } catch (e) {
    console.error("share_pending:", e);
  }
}

export async function startInbox() {
  await listen("share", () => refreshInbox());
  await refreshInbox();
}
