import { describe, expect, test } from "vitest";
import { buildRows } from "./rows.js";

const T0 = new Date(2026, 2, 10, 12, 0, 0).getTime();
const msg = (id, person, ts, extra = {}) => ({ id, person, ts, n: Number(id.slice(1)), ...extra });
const shape = (rows) => rows.map((r) => (r.kind === "group" ? r.msgs.map((m) => m.id).join("+") : r.kind));

describe("buildRows", () => {
  test.each([
    ["4:59 apart joins one group", [msg("m1", "eva", T0), msg("m2", "eva", T0 + 299999)], 0, false, ["day", "m1+m2"]],
    ["5:00 apart splits", [msg("m1", "eva", T0), msg("m2", "eva", T0 + 300000)], 0, false, ["day", "m1", "m2"]],
    ["another author splits", [msg("m1", "eva", T0), msg("m2", "ana", T0 + 1000)], 0, false, ["day", "m1", "m2"]],
    ["a day change separates and splits",
      [msg("m1", "eva", new Date(2026, 2, 10, 23, 59).getTime()), msg("m2", "eva", new Date(2026, 2, 11, 0, 1).getTime())],
      0, false, ["day", "m1", "day", "m2"]],
    ["New before the first unread message of another person",
      [msg("m1", "eva", T0), msg("m2", "ana", T0 + 1000), msg("m3", "eva", T0 + 2000), msg("m4", "eva", T0 + 3000)],
      1, false, ["day", "m1", "m2", "new", "m3+m4"]],
    ["no New with readAt 0", [msg("m1", "eva", T0), msg("m2", "eva", T0 + 1000)], 0, false, ["day", "m1+m2"]],
    ["no New in threads", [msg("m1", "eva", T0), msg("m2", "eva", T0 + 1000)], 1, true, ["day", "m1+m2"]],
    ["no New before own or imported messages",
      [msg("m1", "eva", T0), msg("m2", "ana", T0 + 1000), msg("m3", "eva", T0 + 2000, { imported: "teams" }), msg("m4", "eva", T0 + 3000)],
      1, false, ["day", "m1", "m2", "m3", "new", "m4"]],
    ["no New without an order number", [msg("m1", "eva", T0, { n: null }), msg("m2", "eva", T0 + 1)], 0.5, false,
      ["day", "m1", "new", "m2"]],
  ])("%s", (_, msgs, readAt, inThread, want) => {
    expect(shape(buildRows(msgs, readAt, "ana", inThread))).toEqual(want);
  });

  test("groups are keyed by their first message and know whether they are mine", () => {
    const rows = buildRows([msg("m1", "ana", T0), msg("m2", "ana", T0 + 1), msg("m3", "eva", T0 + 2)], 0, "ana");
    expect(rows.filter((r) => r.kind === "group").map((g) => [g.key, g.mine])).toEqual([["gm1", true], ["gm3", false]]);
  });
});
