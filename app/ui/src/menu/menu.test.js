import { describe, expect, test } from "vitest";
import { firstUsable, placeMenu, stepUsable } from "./place.js";
import { promptValid } from "../dialogs/valid.js";

describe("context menu placement", () => {
  test.each([
    ["inside stays", [100, 100], { x: 100, y: 100 }],
    ["right edge keeps 6 px", [1270, 100], { x: 1280 - 220 - 6, y: 100 }],
    ["bottom flips upwards", [100, 800], { x: 100, y: 800 - 150 }],
    ["never above 6", [2, 100, 220, 810], { x: 6, y: 6 }],
  ])("%s", (_, [x, y, w = 220, h = 150], want) => expect(placeMenu(x, y, w, h, 1280, 820)).toEqual(want));
});

describe("context menu focus", () => {
  const items = [{ label: "a", disabled: true }, { label: "b" }, { sep: true }, { label: "c" }, { label: "d", disabled: true }];
  test("the first enabled item", () => expect(firstUsable(items)).toBe(1));
  test.each([[1, 1, 3], [3, 1, 1], [1, -1, 3], [3, -1, 1]])("from %i by %i to %i", (at, step, want) =>
    expect(stepUsable(items, at, step)).toBe(want));
  test("none usable", () => expect(stepUsable([{ sep: true }], 0, 1)).toBe(-1));
});

describe("prompt validity", () => {
  test.each([
    ["must type: exact after trimming", { mustType: "Acme" }, " Acme ", true],
    ["must type: case matters", { mustType: "Acme" }, "acme", false],
    ["must type: empty", { mustType: "Acme" }, "", false],
    ["text given", { value: "M3gan" }, "Ava", true],
    ["blank with a starting value", { value: "M3gan" }, "  ", false],
    ["blank when it started empty", { value: "" }, "", true],
  ])("%s", (_, prompt, input, want) => expect(promptValid(prompt, input)).toBe(want));
});
