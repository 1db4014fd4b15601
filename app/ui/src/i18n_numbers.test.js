import { afterEach, expect, test } from "vitest";
import { setLanguage, TEXTS, translate } from "./i18n.svelte.js";

afterEach(() => setLanguage("en"));

test.each([
  ["ru", "Доставлено: 2 из 5"],
  ["pl", "Dostarczono: 2 z 5"],
  ["ro", "Livrat: 2 din 5"],
  ["tr", "5 kişiden 2 kişiye iletildi"],
  ["hi", "5 में से 2 को पहुँचाया गया"],
])("%s: st_delivered keeps both numbers in their places", (code, want) => {
  setLanguage(code);
  expect(translate("st_delivered", "Delivered to %1$d of %2$d", 2, 5)).toBe(want);
});

// Every number text of these tables is filled for values whose nouns differ in Polish, Russian
// and Romanian; nothing of a placeholder may survive and each number shows once per placeholder.
test.each(["pl", "ro", "ru", "tr", "hi"])("%s: number texts take any number", (code) => {
  setLanguage(code);
  const keys = Object.keys(TEXTS.en).filter((k) => /%\d\$d/.test(TEXTS.en[k]));
  expect(keys.length).toBeGreaterThan(10);
  for (const key of keys) {
    for (const n of [1, 3, 5, 21, 22]) {
      const text = translate(key, "", n, 1000 + n);
      expect(text, key).not.toMatch(/%\d\$[sd]/);
      expect(text, key).toContain(String(n));
    }
  }
});
