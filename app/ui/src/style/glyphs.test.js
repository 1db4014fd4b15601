import { expect, test } from "vitest";
import { FILLED, SUITE, glyphSvg } from "./glyphs.js";

test("both sets hold exactly their names, each with a shape", () => {
  expect(Object.keys(SUITE)).toHaveLength(72);
  expect(Object.keys(FILLED)).toHaveLength(154);
  for (const markup of [...Object.values(SUITE), ...Object.values(FILLED)]) {
    expect(markup).toMatch(/^<(path|circle|rect|line|polyline|polygon|ellipse|g)\b/);
    expect(markup).not.toMatch(/<script|on\w+=/i);
  }
});

test("a glyph's svg takes its set's box; an unknown name gives nothing", () => {
  expect(glyphSvg("bell")).toContain('viewBox="0 0 24 24"');
  expect(glyphSvg("calm_bank")).toContain('viewBox="0 0 20 20"');
  expect(glyphSvg("nope")).toBe("");
});
