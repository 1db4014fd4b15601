import { expect, test } from "vitest";
import { placeTip } from "./tip.js";

const view = { width: 1000, height: 600 };
const tip = { width: 120, height: 26 };
const box = (left, top, width = 30, height = 30) => ({ left, top, width, height, right: left + width, bottom: top + height });

test.each([
  ["centred below", box(400, 100), { left: 355, top: 136 }],
  ["near the right edge: ends 8 px before it", box(975, 100, 20), { left: 872, top: 136 }],
  ["near the left edge: starts 8 px in", box(0, 100), { left: 8, top: 136 }],
  ["near the bottom: above its element", box(400, 560), { left: 355, top: 528 }],
])("%s", (_, b, want) => expect(placeTip(b, tip, view)).toEqual(want));
