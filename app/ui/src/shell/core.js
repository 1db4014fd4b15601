// The front-end's only door to the shell: commands, events, the window's own operations,
// dragging files out and the address of a local file's thumbnail. Nothing else in src/ imports
// the shell's script interface.
import * as shell from "$shell";

// Runs a back-end command; resolves with its result, rejects with its error text.
export function invoke(cmd, args) {
  return shell.invoke(cmd, args ?? {});
}

// Subscribes `handler({event, payload})` to the back end's event `name`; resolves with the
// function that ends the subscription.
export function listen(name, handler) {
  return shell.listen(name, handler);
}

export function unlisten(name, handler) {
  shell.unlisten(name, handler);
}

export function shellOp(op, args) {
  return shell.shellOp(op, args);
}

export const minimize = () => shellOp("window/minimize");
export const toggleMaximize = () => shellOp("window/toggle_maximize");
export const closeWindow = () => shellOp("window/close");
export const startDragging = () => shellOp("window/start_dragging");

// The window's focus changes: handler(focused).
export function onFocusChanged(handler) {
  return listen("__window/focus", ({ payload }) => handler(payload?.focused === true));
}

// Hands local files to the desktop as a copy dragged out of the window; `picture` (PNG as
// Base64, optional) is what the pointer carries.
export function dragOut(paths, picture) {
  return shellOp("drag/start", picture ? { paths, picture } : { paths });
}

// The address under which the page may show a picked or dropped picture's thumbnail.
export function thumbUrl(path) {
  return shell.convertFileSrc(path);
}
