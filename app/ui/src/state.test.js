// The state's timer rules and reply ordering, with fake timers and a fake back end.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { calls, setSpace, setTransport } from "./api.js";
import * as S from "./state.svelte.js";

const { app } = S;
let answers;
let sent;

function backend(handlers) {
  answers = handlers;
  setTransport((cmd, args) => {
    sent.push([cmd, args]);
    const h = answers[cmd];
    return h ? Promise.resolve().then(() => h(args)) : Promise.resolve(null);
  });
}
const count = (cmd) => sent.filter(([c]) => c === cmd).length;
const msg = (i) => ({ id: "m" + i, ord: i });

beforeEach(() => {
  vi.useFakeTimers();
  sent = [];
  for (const k of Object.keys(calls)) delete calls[k];
  backend({});
  Object.assign(app, {
    space: "s", current: "", msgs: Object.freeze([]), hasOlder: false, view: "chat", focused: true, side: "",
    typing: Object.freeze({}), highlight: "", boot: Object.freeze({ settings: Object.freeze({}) }),
    update: Object.freeze({ state: "idle" }),
  });
  setSpace("s");
});
afterEach(async () => {
  await vi.runAllTimersAsync();
  vi.useRealTimers();
});

describe("back-end events", () => {
  test("a burst in the open conversation costs one page, one snapshot, one list", async () => {
    app.current = "c";
    for (let i = 0; i < 30; i++) {
      S.onVokraEvent({ type: "message", space: "s", channel: "c", person: "p" });
      await vi.advanceTimersByTimeAsync(20);
    }
    await vi.advanceTimersByTimeAsync(200);
    expect([count("messages"), count("snapshot"), count("spaces")]).toEqual([1, 1, 1]);
  });

  test("another company's message refreshes only the company list, after 120 ms", async () => {
    app.current = "c";
    S.onVokraEvent({ type: "message", space: "other", channel: "c" });
    S.onVokraEvent({ type: "presence", space: "other" });
    await vi.advanceTimersByTimeAsync(119);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent.map(([c]) => c)).toEqual(["spaces"]);
  });

  test.each([
    ["with focus in the chat", { focused: true, view: "chat" }, 1],
    ["without focus", { focused: false, view: "chat" }, 0],
    ["in the activity view", { focused: true, view: "activity" }, 0],
  ])("mark read 600 ms after the last message %s", async (_, state, want) => {
    Object.assign(app, { current: "c", ...state });
    S.onVokraEvent({ type: "message", space: "s", channel: "c" });
    await vi.advanceTimersByTimeAsync(599);
    expect(count("mark_read")).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(count("mark_read")).toBe(want);
  });

  test("typing notices 3 s apart: the first sweep keeps the entry, the second removes it", async () => {
    S.onVokraEvent({ type: "typing", space: "s", channel: "c", person: "p" });
    await vi.advanceTimersByTimeAsync(3000);
    S.onVokraEvent({ type: "typing", space: "s", channel: "c", person: "p" });
    await vi.advanceTimersByTimeAsync(2200);
    expect(app.typing.c.p).toBeDefined();
    await vi.advanceTimersByTimeAsync(3000);
    expect(app.typing.c.p).toBeUndefined();
  });
});

describe("message pages", () => {
  test("a refresh that keeps 230 loaded messages asks for 230", async () => {
    app.current = "c";
    app.msgs = Object.freeze(Array.from({ length: 230 }, (_, i) => msg(i)));
    await S.refreshMsgs(true);
    expect(sent.at(-1)).toEqual(["messages", { space: "s", channel: "c", before: null, limit: 230 }]);
    await S.refreshMsgs(false);
    expect(sent.at(-1)[1].limit).toBe(80);
  });

  test("a page that arrives after a newer one was asked for is dropped", async () => {
    app.current = "c";
    const pending = [];
    setTransport((cmd) => new Promise((r) => pending.push(r)));
    const first = S.refreshMsgs();
    const second = S.refreshMsgs();
    pending[1]([msg(2)]);
    await second;
    pending[0]([msg(1)]);
    await first;
    expect(app.msgs.map((m) => m.id)).toEqual(["m2"]);
  });

  test("a highlight 25 pages back loads 20 older pages, then is set and cleared at 2600 ms", async () => {
    let next = 25 * 80 + 80;
    backend({
      messages: ({ before, limit }) => {
        const end = before ?? next;
        return Array.from({ length: limit }, (_, i) => msg(end - limit + i));
      },
      snapshot: () => null,
    });
    await S.openChannel("c", { highlight: "m5" });
    expect(count("messages")).toBe(21);
    expect(app.highlight).toBe("m5");
    await vi.advanceTimersByTimeAsync(2599);
    expect(app.highlight).toBe("m5");
    await vi.advanceTimersByTimeAsync(1);
    expect(app.highlight).toBe("");
  });
});

describe("switching companies", () => {
  test("a switch slower than 10 s shows switch_slow and keeps the company", async () => {
    backend({ switch_space: () => new Promise(() => {}) });
    const done = S.switchSpace("t").catch((e) => e);
    await vi.advanceTimersByTimeAsync(10000);
    const e = await done;
    expect(e.name).toBe("TimeoutError");
    expect(app.toast).toBe("The company could not be opened. Try again or open Vokra again.");
    expect(app.space).toBe("s");
  });

  test("a switch resets the company's fields and follows into boot", async () => {
    app.boot = Object.freeze({ space: "s", settings: Object.freeze({ ai_notice_spaces: ["t"] }) });
    Object.assign(app, { current: "c", side: "thread", dialog: "search", highlight: "m", view: "people" });
    backend({ snapshot: () => ({ channels: [{ id: "g", name: "general", last_read: 0 }] }), messages: () => [] });
    await S.switchSpace("t");
    expect([app.space, app.current, app.side, app.dialog, app.view]).toEqual(["t", "g", "", "", "chat"]);
    expect([app.boot.space, app.boot.settings.last_space]).toEqual(["t", "t"]);
  });
});

test("no automatic update check in the first 30 minutes after the page loaded", async () => {
  app.boot = Object.freeze({ auto_update: true, settings: Object.freeze({}) });
  S.checkUpdateIfStale();
  expect(count("update_check")).toBe(0);
  vi.setSystemTime(Date.now() + 1800000);
  S.checkUpdateIfStale();
  expect(count("update_check")).toBe(1);
});

test("set_settings calls wait for each other: the last object wins whatever the answer order", async () => {
  const arrived = [];
  const pending = [];
  setTransport((cmd, args) => {
    if (cmd !== "set_settings") return Promise.resolve(null);
    arrived.push(args.s.theme);
    return new Promise((r) => pending.push(r));
  });
  const a = S.saveSettings({ theme: "dark" });
  const b = S.saveSettings({ theme: "light" });
  await vi.advanceTimersByTimeAsync(0);
  expect(arrived).toEqual(["dark"]);
  pending[0]();
  await a;
  await vi.advanceTimersByTimeAsync(0);
  expect(arrived).toEqual(["dark", "light"]);
  pending[1]();
  await b;
  expect(app.boot.settings.theme).toBe("light");
});

describe("names and members", () => {
  test.each([
    ["Ana", "ana pérez", true],
    ["Ána", "ANA Pérez", true],
    ["Al", "al Pérez", false],
    ["Ana Pérez", "Ana López", false],
    ["", "", false],
    ["José", "jose", true],
  ])("sameName(%j, %j)", (a, b, want) => expect(S.sameName(a, b)).toBe(want));

  test.each([
    ["public: live persons without the AI", { kind: "public", ai_mode: "mentions" }, ["a", "b"]],
    ["public, AI for all", { kind: "public", ai_mode: "all" }, ["a", "b", "ia"]],
    ["private: its members", { kind: "private", members: ["b", "ia", "gone"], ai_mode: "none" }, ["b"]],
    ["private, AI for all", { kind: "private", members: ["b"], ai_mode: "all" }, ["b", "ia"]],
  ])("members, %s", (_, c, want) => {
    app.snap = Object.freeze({
      persons: [
        { id: "a", name: "A", role: "admin", active: true },
        { id: "b", name: "B", role: "member", active: true },
        { id: "ia", name: "M", role: "ia", active: true },
        { id: "gone", name: "G", role: "member", active: false },
        { id: "nodev", name: "N", role: "member", active: true },
      ],
      devices: [{ person: "a" }, { person: "b" }, { person: "ia" }, { person: "gone" }, { person: "nodev", revoked: true }],
    });
    expect(S.members(c).map((p) => p.id)).toEqual(want);
  });
});

test("the suite list: sorted by the table, unknown ids last, vokra alone on failure", async () => {
  backend({ link_apps: () => ["zzz", "note", "vokra"] });
  await S.refreshApps();
  expect(S.suite.apps).toEqual(["vokra", "note", "zzz"]);
  setTransport(() => Promise.reject("transport"));
  await S.refreshApps();
  expect(S.suite.apps).toEqual(["vokra"]);
  expect(S.APPS).toHaveLength(17);
});

test("the field list names every field of app", () => {
  expect(S.APP_FIELDS).toHaveLength(41);
  for (const k of S.APP_FIELDS) expect(k in S.app).toBe(true);
});
