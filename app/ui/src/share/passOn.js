// Passing an invitation on: the clipboard with its toast, a messenger's web share link and a
// mail draft without a recipient. Shared by the invite, my-device and person-fix dialogs.
import { api, errText } from "../api.js";
import { toast } from "../state.svelte.js";

// The messenger's public web share address; only its `text` parameter carries the message.
export const MESSENGER_SHARE = "https://wa.me/?text=";

export const messengerLink = (message) => MESSENGER_SHARE + encodeURIComponent(message);

export const mailLink = (subject, body) =>
  "mailto:?subject=" + encodeURIComponent(subject) + "&body=" + encodeURIComponent(body);

// "Copied", or the text itself when the clipboard refuses, so the user can still copy it by hand.
export { copyText } from "../conv/bubble.js";

export async function openLink(url) {
  try {
    await api.openUrl(url);
  } catch (e) {
    toast(errText(e));
  }
}
