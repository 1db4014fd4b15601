import { expect, test } from "vitest";
import { fill, LANGUAGES, setLanguage, translate, uiLanguage } from "./i18n.svelte.js";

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
