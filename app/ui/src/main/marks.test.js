import { expect, test } from "vitest";
import { COMPANY_COLORS, companyColor, companyMark } from "./marks.js";

test.each([["3com systems", "3C"], ["acme", "A"], ["acme widgets", "AW"], ["", "?"], ["  beta  ", "B"], ["élan vital", "ÉV"]])(
  "mark of %j", (name, want) => expect(companyMark(name)).toBe(want));

test("colour: h = h*31 + code, unsigned 32 bits, then h mod 8", () => {
  expect(companyColor("")).toBe(COMPANY_COLORS[0]);
  expect(companyColor("b")).toBe(COMPANY_COLORS[98 % 8]);
  // Long ids wrap past 2^32; the hash stays unsigned.
  const id = "zzzzzzzzzzzzzzzzzzzz";
  let h = 0n;
  for (const c of id) h = (h * 31n + BigInt(c.charCodeAt(0))) % 4294967296n;
  expect(companyColor(id)).toBe(COMPANY_COLORS[Number(h % 8n)]);
});

test("icons: the 77 outlines and the three special marks; an unknown name draws an empty picture", async () => {
  const { ICON_NAMES, icon } = await import("./icons.js");
  expect(ICON_NAMES.length).toBe(80);
  for (const n of ICON_NAMES) expect(icon(n)).toMatch(/<svg class="ic"[^>]*>.+<\/svg>$/);
  expect(icon("tick2", 14, "x")).toContain('stroke-width="1.6"');
  expect(icon("nope")).toMatch(/<svg class="ic"[^>]*><\/svg>$/);
});
