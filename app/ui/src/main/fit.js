// Rail labels stay on one line within the rail: a long translation ("Configurações",
// "アクティビティ") is drawn smaller, half a pixel at a time down to 9 px, and only past that
// ends in an ellipsis. Used as an attachment, so it fits again when the language changes.
import { uiLanguage } from "../i18n.svelte.js";

const LARGEST = 11;
const SMALLEST = 9;

export function fitLabel(node) {
  void uiLanguage.code;
  const fit = () => {
    for (let size = LARGEST; size >= SMALLEST; size -= 0.5) {
      node.style.fontSize = `${size}px`;
      if (node.scrollWidth <= node.clientWidth) return;
    }
  };
  fit();
  // The label may have been measured in a fallback font.
  document.fonts?.ready.then(fit);
}
