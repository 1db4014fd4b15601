// The window in every language with a table: Ana's app, with no language setting, restarted with
// LANG set to the language's locale, opens in that language; the conversation is saved as
// <code>-conversation.png, no visible text is an English text that the language translates
// differently (a component that bypasses translate, or a table that kept English), and nothing is
// clipped at 1280×820 nor at 920×640.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { languageCodes } from "../../../app/ui/i18n/check.mjs";
import { flow, until } from "../lib/ui.mjs";

const I18N = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../app/ui/i18n");
const table = (code) => JSON.parse(fs.readFileSync(path.join(I18N, `${code}.json`), "utf8"));
const LOCALES = {
  "es-ES": "es_ES", "es-MX": "es_MX", fr: "fr_FR", de: "de_DE", it: "it_IT", "pt-BR": "pt_BR", "pt-PT": "pt_PT",
  da: "da_DK", nb: "nb_NO", sv: "sv_SE", pl: "pl_PL", ro: "ro_RO", ru: "ru_RU", tr: "tr_TR", hi: "hi_IN",
  ja: "ja_JP", ko: "ko_KR", vi: "vi_VN", "zh-CN": "zh_CN", "zh-TW": "zh_TW",
};
const SIZES = [[1280, 820], [920, 640]];
const en = table("en");
const codes = languageCodes().filter((c) => c !== "en" && fs.existsSync(path.join(I18N, `${c}.json`)));

// The English texts a language translates differently, as whole-text patterns (a placeholder
// stands for any value).
function englishPatterns(own) {
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return Object.entries(en)
    .filter(([key, text]) => own[key] !== text && /\p{L}{2}/u.test(text.replace(/%\d\$[sd]/g, "")))
    .map(([key, text]) => ({ key, re: new RegExp(`^${escape(text).replace(/%\d\\\$[sd]/g, ".+")}$`) }));
}

// The page's visible texts: text nodes of rendered elements and the placeholders of its fields.
const visibleTexts = (page) => page.evaluate(() => {
  const shown = (el) => el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const t = n.textContent.replace(/\s+/g, " ").trim();
    if (t && shown(n.parentElement)) out.push(t);
  }
  for (const el of document.querySelectorAll("[placeholder]")) if (shown(el)) out.push(el.getAttribute("placeholder"));
  return out;
});

async function untranslated(page, patterns) {
  const found = [];
  for (const t of await visibleTexts(page)) {
    const hit = patterns.find((p) => p.re.test(t));
    if (hit) found.push(`${hit.key}: ${t}`);
  }
  return found;
}

// Clipped labels: a button or rail label whose text is wider than its box without an ellipsis,
// and a window wider than the viewport.
const clipped = (page) => page.evaluate(() => {
  const out = [];
  if (document.documentElement.scrollWidth > innerWidth + 1) out.push(`page ${document.documentElement.scrollWidth}px wide`);
  for (const el of document.querySelectorAll("button, .navrail .item span, .titlebar span")) {
    if (el.getClientRects().length === 0 || el.clientWidth === 0) continue;
    const s = getComputedStyle(el);
    if (el.scrollWidth > el.clientWidth + 1 && s.textOverflow !== "ellipsis" && s.overflowX !== "visible") {
      out.push(`${el.tagName.toLowerCase()}.${el.className}: ${el.textContent.trim()}`);
    }
  }
  return out;
});

await flow("i18n", async (h) => {
  await h.up("--anchor", "a1:Acme", "--device", "ana:admin@Acme");
  assert.ok(codes.length > 0, "no translation table present");

  // The detector itself: an English text the page shows is found, a translated one is not.
  {
    const { page } = await h.open("ana", { context: { viewport: { width: 1280, height: 820 } } });
    await until("the open general", () => page.locator(".ch .title").first().innerText().then((t) => t === "general"));
    const patterns = englishPatterns(table(codes[0]));
    await page.evaluate(([a, b]) => {
      for (const text of [a, b]) document.body.append(Object.assign(document.createElement("p"), { textContent: text }));
    }, [en.react, table(codes[0]).react]);
    assert.ok((await untranslated(page, patterns)).includes(`react: ${en.react}`), "the detector finds an English text");
    await page.context().close();
  }

  for (const code of codes) {
    const own = table(code);
    h.stack("stop-app", "ana");
    h.stack("start-app", "ana", `LANG=${LOCALES[code]}.UTF-8`);
    const [w, hgt] = SIZES[0];
    const { page } = await h.open("ana", { context: { viewport: { width: w, height: hgt } } });
    await until(`${code}: the open general`, () => page.locator(".ch .title").first().innerText().then((t) => t === "general"));
    const marks = await page.evaluate(() => [document.documentElement.lang, window.__vokraTest.app.boot.settings.language]);
    assert.deepEqual(marks, [code, ""], `${code}: the page's language from LANG, no language setting`);
    assert.equal(await page.locator("textarea").getAttribute("placeholder"), own.write_in.replace("%1$s", "general"), code);
    const rail = await page.locator(".navrail").innerText();
    for (const key of ["rail_chat", "rail_activity", "rail_people"]) assert.ok(rail.includes(own[key]), `${code}: rail has ${own[key]}`);
    await page.screenshot({ path: path.join(h.artifacts, `${code}-conversation.png`) });

    const patterns = englishPatterns(own);
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      assert.deepEqual(await untranslated(page, patterns), [], `${code} at ${width}×${height}: English texts on screen`);
      assert.deepEqual(await clipped(page), [], `${code} at ${width}×${height}: clipped labels`);
    }
    await page.context().close();
  }
});
