import { describe, expect, test } from "vitest";
import {
  autoscrollStep, dragStarted, dragTarget, dropLineY, moveToIndex, orderedList, putLast, withOrder,
} from "./order.js";
import { aiMark, counterText } from "./marks.js";
import { updateNote } from "./update.js";

const ch = (id, created, extra = {}) => ({ id, kind: "public", created, ...extra });
const dm = (id, created, last_ts) => ({ id, kind: "dm", created, last_ts });
const ids = (list) => list.map((c) => c.id);

describe("ordered list", () => {
  const convs = [ch("g", 10), dm("d1", 1, 500), ch("v", 30, { kind: "private" }), dm("d2", 2, 900), ch("old", 5, { archived: true }), dm("d3", 3, 100)];
  test.each([
    ["channels without an order keep the snapshot's", "ch", undefined, ["g", "v"]],
    ["an empty order is no order", "ch", [], ["g", "v"]],
    ["direct messages without an order: newest first", "dm", undefined, ["d2", "d1", "d3"]],
    ["a stored order governs", "ch", ["v", "g"], ["v", "g"]],
    ["late arrivals after it by creation, oldest first", "dm", ["d3"], ["d3", "d1", "d2"]],
    ["unknown and repeated ids are skipped", "ch", ["x", "v", "v"], ["v", "g"]],
    ["archived channels are never in the list", "ch", ["old", "g"], ["g", "v"]],
  ])("%s", (_, kind, order, want) => expect(ids(orderedList(kind, convs, order))).toEqual(want));
});

describe("move to index", () => {
  test.each([
    ["down by one", ["a", "b", "c"], "a", 1, ["b", "a", "c"]],
    ["to the top", ["a", "b", "c"], "c", 0, ["c", "a", "b"]],
    ["clamped past the end", ["a", "b", "c"], "a", 9, ["b", "c", "a"]],
    ["clamped above the top", ["a", "b", "c"], "b", -3, ["b", "a", "c"]],
    ["released where it started", ["a", "b", "c"], "b", 1, null],
    ["not in the list", ["a", "b"], "z", 0, null],
  ])("%s", (_, shown, id, index, want) => expect(moveToIndex(shown, id, index)).toEqual(want));

  test("the settings copy replaces one company's entry only", () => {
    const s = { theme: "dark", channel_order: { other: ["x"], s: ["a"] } };
    expect(withOrder(s, "ch", "s", ["b", "a"])).toEqual({ theme: "dark", channel_order: { other: ["x"], s: ["b", "a"] } });
    expect(withOrder({}, "dm", "s", ["d"])).toEqual({ dm_order: { s: ["d"] } });
    expect(s.channel_order.s).toEqual(["a"]);
  });

  test("put last", () => expect(putLast({}, "s", ["a", "n", "b"], "n").channel_order.s).toEqual(["a", "b", "n"]));
});

describe("row drag", () => {
  const rows = [{ top: 100, height: 32 }, { top: 132, height: 32 }, { top: 164, height: 32 }];
  test.each([[4, 0, false], [3, 3, false], [0, 5, true], [4, 3, true]])("moved %i,%i starts: %s", (dx, dy, want) =>
    expect(dragStarted(dx, dy)).toBe(want));
  test.each([[90, 0], [116, 0], [117, 1], [148.5, 2], [300, 3]])("pointer at %d targets %i", (y, want) =>
    expect(dragTarget(y, rows)).toBe(want));
  test.each([[0, 99], [1, 133], [3, 197]])("drop line for %i at %i", (i, want) => expect(dropLineY(i, rows)).toBe(want));
  test.each([
    ["at the top edge", 100, -10],
    ["39 px below the top", 139, -1],
    ["40 px below the top", 140, 0],
    ["the middle", 300, 0],
    ["40 px above the bottom", 460, 0],
    ["41 px into the bottom band", 461, 1],
    ["at the bottom", 500, 10],
    ["below the list", 530, 18],
  ])("autoscroll %s", (_, y, want) => expect(autoscrollStep(y, 100, 500)).toBe(want));
});

describe("row marks", () => {
  test.each([
    ["nothing unread", { kind: "public", unread: 0, mentions: 0 }, ""],
    ["unread count", { kind: "public", unread: 4, mentions: 0 }, "4"],
    ["mentions show @", { kind: "public", unread: 10, mentions: 3 }, "@"],
    ["a muted channel shows none", { kind: "private", unread: 10, mentions: 3, muted: true }, ""],
    ["a muted direct conversation shows its count", { kind: "dm", unread: 2, muted: true }, "2"],
    ["mentions without unread show none", { kind: "public", unread: 0, mentions: 1 }, ""],
  ])("%s", (_, c, want) => expect(counterText(c)).toBe(want));

  test.each([
    ["all, connected", "all", true, { mode: "all", dim: false }],
    ["all, not connected", "all", false, { mode: "all", dim: true }],
    ["mentions", "mentions", false, { mode: "mentions" }],
    ["none", "none", true, null],
  ])("AI mark %s", (_, mode, member, want) => expect(aiMark({ ai_mode: mode }, member)).toEqual(want));
});

describe("update banner", () => {
  test.each([
    ["idle is hidden", { state: "idle" }, null],
    ["available without kind: download", { state: "available", version: "1.2", kind: "" },
      { important: false, title: "New version 1.2", sub: "", button: { action: "download", label: "Download" } }],
    ["available with kind: getting ready", { state: "available", version: "1.2", kind: "deb", important: true },
      { important: true, title: "Important update 1.2", sub: "Getting it ready…", button: null }],
    ["downloading with total 0", { state: "downloading", version: "1.2", done: 0, total: 0, important: true },
      { important: false, title: "New version 1.2", sub: "Downloading 1.2… 0 %", button: null }],
    ["downloading a third", { state: "downloading", version: "1.2", done: 1, total: 3 },
      { important: false, title: "New version 1.2", sub: "Downloading 1.2… 33 %", button: null }],
    ["ready", { state: "ready", version: "1.3", important: false },
      { important: false, title: "New version 1.3", sub: "", button: { action: "install", label: "Install" } }],
  ])("%s", (_, u, want) => expect(updateNote(u)).toEqual(want));
});
