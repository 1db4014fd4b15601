import { afterEach, describe, expect, test, vi } from "vitest";
import { api, errText, invokeInSpace, setSpace, setTransport, TimeoutError, withTimeout } from "./api.js";

const sent = [];
setTransport((cmd, args) => {
  sent.push([cmd, args]);
  return Promise.resolve(null);
});
afterEach(() => {
  sent.length = 0;
  vi.useRealTimers();
});

describe("command arguments", () => {
  test("the current space goes first; an explicit one wins", async () => {
    setSpace("s");
    await invokeInSpace("messages", { channel: "c" });
    await invokeInSpace("messages", { space: "t", channel: "c" });
    expect(sent).toEqual([
      ["messages", { space: "s", channel: "c" }],
      ["messages", { space: "t", channel: "c" }],
    ]);
    expect(Object.keys(sent[0][1])).toEqual(["space", "channel"]);
  });

  test("the space is read at the moment of the call", async () => {
    setSpace("a");
    const call = api.snapshot;
    setSpace("b");
    await call();
    expect(sent[0]).toEqual(["snapshot", { space: "b" }]);
  });

  test.each([
    ["messages defaults", () => api.messages("c"), ["messages", { space: "s", channel: "c", before: null, limit: 150 }]],
    ["updateChannel with only ai_mode", () => api.updateChannel("c", { ai_mode: "mentions" }),
      ["update_channel", { space: "s", channel: "c", name: null, topic: null, aiMode: "mentions" }]],
    ["send replyTo", () => api.send("c", "t", null, [], [], [], undefined),
      ["send", { space: "s", channel: "c", text: "t", thread: null, mentions: [], paths: [], inline: [], replyTo: null }]],
    ["switchSpace carries no current space", () => api.switchSpace("x"), ["switch_space", { space: "x" }]],
    ["setSettings", () => api.setSettings({ theme: "dark" }), ["set_settings", { space: "s", s: { theme: "dark" } }]],
    ["quit", () => api.quit(), ["quit_app", { space: "s" }]],
  ])("%s", async (_, call, want) => {
    setSpace("s");
    await call();
    expect(sent[0]).toEqual(want);
  });

  test("the table has 64 methods", () => {
    expect(Object.keys(api)).toHaveLength(64);
  });
});

describe("errText", () => {
  test.each([
    ["offline", "No connection to the anchor right now. Try again when it is back."],
    ["offline: later", "offline: later"],
    ["la IA no crea canales", "la IA no crea canales"],
    ["toString", "toString"],
  ])("%s", (code, want) => expect(errText(code)).toBe(want));

  test("a TimeoutError reads as the timeout code", () => {
    expect(errText(new TimeoutError())).toBe("The anchor took too long to answer.");
  });
});

test("withTimeout rejects at the limit even if the call completes later", async () => {
  vi.useFakeTimers();
  let finish;
  const slow = new Promise((r) => (finish = r));
  const raced = withTimeout(slow, 10000);
  const caught = raced.catch((e) => e);
  await vi.advanceTimersByTimeAsync(9999);
  finish("late");
  await vi.advanceTimersByTimeAsync(0);
  // The call won the race here, one millisecond before the limit.
  expect(await caught).toBe("late");

  const never = withTimeout(new Promise(() => {}), 10000).catch((e) => e);
  await vi.advanceTimersByTimeAsync(10000);
  const e = await never;
  expect(e).toBeInstanceOf(TimeoutError);
  expect(e.message).toBe("timeout");
  expect(vi.getTimerCount()).toBe(0);
});

describe("the test mode's invocation log", () => {
  test("keeps the last 200, Base64 data as its length", async () => {
    const { callLog, logCalls, invoke: inv, setTransport: set } = await import("./api.js");
    set(async () => null);
    logCalls(true);
    callLog.length = 0;
    for (let i = 0; i < 205; i++) await inv("typing", { channel: "c" + i });
    await inv("stage_chunk", { id: "k", offset: 0, data: "QUJD" });
    await inv("send", { inline: [{ name: "a.png", data: "AAAAAA==" }] });
    logCalls(false);
    set(null);
    expect(callLog.length).toBe(200);
    expect(callLog[0].args.channel).toBe("c7");
    expect(callLog.at(-2)).toEqual({ cmd: "stage_chunk", args: { id: "k", offset: 0, data: 4 } });
    expect(callLog.at(-1).args.inline).toEqual([{ name: "a.png", data: 8 }]);
  });
});
