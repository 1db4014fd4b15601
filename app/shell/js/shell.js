// The shell's script interface for the page: commands, events, the shell's own operations and
// addresses of local files. In the application window the page is vokra-ui:// and speaks to
// the shell over ipc://localhost; in the test mode it is served over http from 127.0.0.1 and
// uses the same server's /ipc and /events.

const inWindow = location.protocol === "vokra-ui:";
const base = inWindow ? "ipc://localhost/" : "/ipc/";

async function post(path, args) {
  const response = await fetch(base + path, {
    method: "POST",
    // text/plain keeps the request a simple one: no preflight before each command.
    headers: { "Content-Type": "text/plain;charset=UTF-8" },
    body: JSON.stringify(args ?? {}),
  });
  // Pictures come back as their bytes with their own type; everything else is JSON text.
  const type = response.headers.get("Content-Type") ?? "";
  if (response.ok && type !== "" && !type.startsWith("application/json")) return await response.blob();
  const text = await response.text();
  let value = null;
  if (text !== "") {
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
  }
  if (!response.ok) throw typeof value === "string" ? value : `error ${response.status}`;
  return value;
}

// Runs a command of the back end; resolves with its result, rejects with its error text.
export function invoke(cmd, args) {
  return post(cmd, args);
}

// One of the shell's own operations: "window/minimize", "app/version", "drag/start", ...
export function shellOp(op, args) {
  return post("__shell/" + op, args);
}

const listeners = new Map();

function deliver(name, payload) {
  for (const handler of [...(listeners.get(name) ?? [])]) {
    try {
      handler({ event: name, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

// The shell runs this in the page for every event it emits.
window.__vokraEmit = deliver;

let events = null;
function ensureEventStream(name) {
  if (inWindow) return;
  if (events === null) events = new EventSource("/events");
  if (!events.__names) events.__names = new Set();
  if (events.__names.has(name)) return;
  events.__names.add(name);
  events.addEventListener(name, (e) => deliver(name, JSON.parse(e.data)));
}

// Calls `handler({event, payload})` for each event `name`; resolves with the function that
// stops it.
export async function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(handler);
  ensureEventStream(name);
  return () => unlisten(name, handler);
}

export function unlisten(name, handler) {
  listeners.get(name)?.delete(handler);
}

// The address under which the page may show a local file's thumbnail.
export function convertFileSrc(path) {
  const encoded = encodeURIComponent(path);
  return inWindow ? "thumb://localhost/" + encoded : "/thumb/" + encoded;
}
