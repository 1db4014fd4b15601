import { describe, expect, test } from "vitest";
import { chunkPlan, mentionQuery, mentionsOf, MAX_FILE, pastedName, suggestions, uploadKey } from "./compose.js";

const MiB = 1048576;

describe("mention query", () => {
  test.each([
    ["@", { start: 0, q: "" }],
    ["hola @E", { start: 5, q: "E" }],
    ["a.b-c @ana.m_1", { start: 6, q: "ana.m_1" }],
    ["mail@E", null],
    ["@E x", null],
    // Vowel signs are combining marks: a Hindi name must not end the query at its first one.
    ["नमस्ते @चैन", { start: 7, q: "चैन" }],
  ])("%j", (before, want) => expect(mentionQuery(before)).toEqual(want));
});

describe("suggestions", () => {
  const others = ["Bea", "Carla", "Dani", "Elena", "Fede", "Gala", "Hugo", "Ines"].map((name, i) => ({ id: "p" + i, name }));
  const list = [{ id: "me", name: "Ana" }, ...others];
  test.each([
    ["eight others fill the list, no everyone entry", "", false, others.map((p) => p.name)],
    ["more letters bring the everyone entry", "c", false, ["Carla", "channel"]],
    ["never in a direct conversation", "c", true, ["Carla"]],
    ["the user is never offered", "an", false, ["Dani"]],
  ])("%s", (_, q, dm, want) => {
    expect(suggestions(q, list, "me", dm, "channel").map((p) => p.name)).toEqual(want);
  });
});

describe("mentions of a text", () => {
  const persons = [{ id: "ana", name: "Ana" }, { id: "anabel", name: "Anabel" }, { id: "eva", name: "Eva" }];
  test.each([
    ["@Ana hi", ["ana"]],
    ["hi @Anabel", ["anabel"]],
    ["@ANA hi", []],
    ["mail@Eva", []],
    ["@Channel look", ["@channel"]],
    ["@todos and @Eva", ["eva", "@channel"]],
    ["@channels", []],
  ])("%j", (text, want) => expect(mentionsOf(text, persons, "channel")).toEqual(want));
});

describe("chunk plan", () => {
  test("a 9 MiB file: three chunks at 0, 4 and 8 MiB with 44, 89 and 100 %", () => {
    expect(chunkPlan(9 * MiB)).toEqual([
      { offset: 0, len: 4 * MiB, pct: 44 },
      { offset: 4 * MiB, len: 4 * MiB, pct: 89 },
      { offset: 8 * MiB, len: MiB, pct: 100 },
    ]);
  });
  test("an empty file is one empty chunk", () => expect(chunkPlan(0)).toEqual([{ offset: 0, len: 0, pct: 0 }]));
  test("the largest file is 128 full chunks", () => {
    const plan = chunkPlan(MAX_FILE);
    expect(plan.length).toBe(128);
    expect(plan.at(-1)).toEqual({ offset: MAX_FILE - 4 * MiB, len: 4 * MiB, pct: 100 });
  });
  test("upload keys keep only letters, digits and dashes", () => expect(uploadKey()).toMatch(/^[A-Za-z0-9-]+$/));
});

describe("pasted names", () => {
  const now = Date.UTC(2026, 11, 17, 9, 5, 7);
  test.each([
    [{ name: "image.png", type: "image/png" }, "image-2026-12-17-09-05-07.png"],
    [{ name: "", type: "image/jpeg" }, "image-2026-12-17-09-05-07.jpg"],
    [{ name: "", type: "" }, "image-2026-12-17-09-05-07.png"],
    [{ name: "", type: "image/svg+xml" }, "image-2026-12-17-09-05-07.svg"],
    [{ name: "plan.png", type: "image/png" }, "plan.png"],
  ])("%j", (file, want) => expect(pastedName(file, now, "image")).toBe(want));
});
