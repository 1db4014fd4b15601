// The loopback test mode only (the page served over http from 127.0.0.1): window.__vokraTest
// hands a harness the state to read, the operations and the invocation counts. The release
// page, on the shell's own scheme, never sets it: a global holding the operations would hand
// them to any script injected into the page.
import * as state from "./state.svelte.js";
import { callLog, calls, logCalls } from "./api.js";
import * as avatar from "./avatar/encode.js";

export const inTestMode = () => location.protocol === "http:" && location.hostname === "127.0.0.1";

export function exposeForTests() {
  if (!inTestMode()) return;
  const ops = Object.fromEntries(Object.entries(state).filter(([, v]) => typeof v === "function"));
  const view = new Proxy({}, {
    get: (_, key) => (state.APP_FIELDS.includes(key) ? state.app[key] : undefined),
    set: () => false,
    ownKeys: () => [...state.APP_FIELDS],
    getOwnPropertyDescriptor: (_, key) =>
      state.APP_FIELDS.includes(key) ? { enumerable: true, configurable: true, value: state.app[key] } : undefined,
  });
  logCalls(true);
  const probe = () => import("./selftest/probe.js");
  window.__vokraTest = Object.freeze({ app: view, ...ops, calls, log: callLog, suite: state.suite, avatar, probe });
}
