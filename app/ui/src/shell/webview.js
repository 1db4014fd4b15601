// The webview's native file drops, loaded on demand (only where the webview reports local
// paths): handler({type: "enter" | "over" | "drop" | "leave", x, y, paths}).
import { listen } from "./core.js";

export function onDragDrop(handler) {
  return listen("__window/drag", ({ payload }) => handler(payload ?? {}));
}
