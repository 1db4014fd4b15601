import { expect, test } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { fill, LANGUAGES, setLanguage, TEXTS, translate, uiLanguage } from "./i18n.svelte.js";

test.each([
  ["xx", "call_join", [], "Join"],
  ["", "call_join", [], "Join"],
  ["en", "st_delivered", [2, 5], "Delivered to 2 of 5"],
  ["en", "no_such_key_anywhere", ["A"], "fallback A"],
])("language %j: %s", (code, key, args, want) => {
  setLanguage(code);
  expect(uiLanguage.code).toBe("en");
  expect(document.documentElement.lang).toBe("en");
  expect(translate(key, key === "no_such_key_anywhere" ? "fallback %1$s" : "", ...args)).toBe(want);
});

test.each([
  ["%1$s and %1$s", ["x"], "x and x"],
  ["%1$d of %2$d", [3], "3 of %2$d"],
  ["%1$s", ["$& $1"], "$& $1"],
  ["none", ["extra"], "none"],
  ["%2$s %1$s", ["a", "b"], "b a"],
])("fill %j", (text, args, want) => expect(fill(text, args)).toBe(want));

test("21 languages, English first", () => {
  expect(LANGUAGES).toHaveLength(21);
  expect(LANGUAGES[0]).toEqual({ code: "en", native: "English", english: "English (US)" });
  expect(LANGUAGES.at(-1).code).toBe("zh-TW");
});

// The tables on disk are the bundle's languages, the glossary beside them is not one, and no
// key of a present table falls back to English.
const dir = new URL("../i18n/", import.meta.url);
const onDisk = readdirSync(dir).filter((f) => f.endsWith(".json") && f !== "glossary.json").map((f) => f.slice(0, -5));
const table = (code) => JSON.parse(readFileSync(new URL(`${code}.json`, dir), "utf8"));

test("every table file is a language of the bundle, the glossary is not", () => {
  expect(Object.keys(TEXTS).sort()).toEqual([...onDisk].sort());
  expect(TEXTS).not.toHaveProperty("glossary");
  const codes = LANGUAGES.map((l) => l.code);
  for (const code of onDisk) expect(codes).toContain(code);
});

test.skipIf(!onDisk.includes("de"))("with de current, translate gives de's text", () => {
  setLanguage("de");
  expect(translate("call_join", "Join")).toBe(table("de").call_join);
  expect(translate("call_join", "Join")).not.toBe("Join");
  setLanguage("en");
});

test.each(onDisk.filter((c) => c !== "en"))("%s: every key has its own text", (code) => {
  const own = table(code);
  setLanguage(code);
  expect(uiLanguage.code).toBe(code);
  const fallbacks = Object.keys(TEXTS.en).filter((key) => !Object.hasOwn(TEXTS[code], key));
  expect(fallbacks).toEqual([]);
  for (const key of Object.keys(TEXTS.en)) expect(translate(key, "fallback")).toBe(own[key]);
  // Both numbers land in their places, whatever the word order.
  const status = translate("st_delivered", "", 2, 5);
  expect(status).toBe(own.st_delivered.replace("%1$d", "2").replace("%2$d", "5"));
  expect(status).not.toMatch(/%\d\$d/);
  setLanguage("en");
});
