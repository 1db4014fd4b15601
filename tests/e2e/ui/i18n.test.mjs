// The window in every language with a table (English first), one app start per device and
// language. Nora's computer, in no company, restarted with LANG set to the language's locale and
// no language setting, shows the first-run wizard over the join screen titled in that language;
// Ana's, in the company, opens the conversation (with its details panel, and the app's own
// layout probe), the settings' General section, the invite dialog (its form and a new code) and
// the people view. Each screen is saved as <code>-<screen>.png; on none of them is a visible
// text (or a field's placeholder, a tip, an accessible name) an English text that the language
// translates differently, or a text of the English screen that no table holds (a component that
// bypasses translate, or a table that kept English), and the layout holds at 1280×820 and at
// 920×640: nothing scrolls sideways, the composer stays in the window, dialogs fit, no label is
// cut without an ellipsis. Then the language chosen in the settings: French at once in the
// dialog and the rail; the system's language again only from the next start.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { languageCodes } from "../../../app/ui/i18n/check.mjs";
import { flow, until } from "../lib/ui.mjs";

const I18N = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../app/ui/i18n");
const table = (code) => JSON.parse(fs.readFileSync(path.join(I18N, `${code}.json`), "utf8"));
const LOCALES = {
  en: "en_US", "es-ES": "es_ES", "es-MX": "es_MX", fr: "fr_FR", de: "de_DE", it: "it_IT", "pt-BR": "pt_BR", "pt-PT": "pt_PT",
  da: "da_DK", nb: "nb_NO", sv: "sv_SE", pl: "pl_PL", ro: "ro_RO", ru: "ru_RU", tr: "tr_TR", hi: "hi_IN",
  ja: "ja_JP", ko: "ko_KR", vi: "vi_VN", "zh-CN": "zh_CN", "zh-TW": "zh_TW",
};
const SIZES = [[1280, 820], [920, 640]];
const VIEW = { viewport: { width: SIZES[0][0], height: SIZES[0][1] } };
const en = table("en");
const codes = languageCodes().filter((c) => c !== "en" && fs.existsSync(path.join(I18N, `${c}.json`)));
// Languages whose widest labels are reported (the longest texts of the twenty).
const MEASURED = ["ru", "pl"];

// The English texts a language translates differently, as whole-text patterns (a placeholder
// stands for any value). A pattern that one of the language's own texts matches is no sign of a
// missed one: the Polish heading "System" beside the English theme "System", a Swedish hint
// with "in" in it against the English "%1$s in %2$s".
function englishPatterns(own) {
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const ownTexts = Object.values(own);
  return Object.entries(en)
    .filter(([key, text]) => own[key] !== text && /\p{L}{2}/u.test(text.replace(/%\d\$[sd]/g, "")))
    .map(([key, text]) => ({ key, re: new RegExp(`^${escape(text).replace(/%\d\\\$[sd]/g, ".+")}$`) }))
    .filter(({ re }) => !ownTexts.some((t) => re.test(t)));
}

// The texts the page shows or reads out: text nodes of rendered elements, and the placeholders,
// tips and accessible names of rendered elements.
const visibleTexts = (page) => page.evaluate(() => {
  const shown = (el) => el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const t = n.textContent.replace(/\s+/g, " ").trim();
    if (t && shown(n.parentElement)) out.push(t);
  }
  for (const attr of ["placeholder", "title", "aria-label"]) {
    for (const el of document.querySelectorAll(`[${attr}]`)) if (shown(el)) out.push(el.getAttribute(attr).trim());
  }
  return out;
});

async function untranslated(page, patterns) {
  const found = new Set();
  for (const t of await visibleTexts(page)) {
    const hit = patterns.find((p) => p.re.test(t));
    if (hit) found.add(`${hit.key}: ${t}`);
  }
  return [...found];
}

// The texts each screen shows in English, from the first run (English itself): a component's
// own English words, which no table holds, show up unchanged in another language. The stack's
// and the product's names, the same in every language, are no such words.
const englishScreens = {};
const NAMES = new Set(["Vokra", "Acme", "a1.test", "general", "#general", "Ana", "Nora", "Iker", "M3gan", "WhatsApp", "Ctrl K"]);

async function englishLeft(page, code, screen) {
  const texts = await visibleTexts(page);
  if (code === "en") {
    englishScreens[screen] = new Set([...(englishScreens[screen] ?? []), ...texts]);
    return [];
  }
  const own = new Set(Object.values(table(code)));
  // A text the code puts together ("Admin · Online") is judged part by part.
  const english = (part) => !own.has(part) && /\p{Script=Latin}{3}/u.test([...NAMES].reduce((rest, n) => rest.replaceAll(n, ""), part));
  return [...new Set(texts.filter((t) => englishScreens[screen]?.has(t) && !own.has(t) && t.split(" · ").some(english)))];
}

// The layout at the current size: the app's own probe (no scrolling container of the window
// scrolls sideways, the composer inside the window and at least 200 px wide), the same for the
// first-run screen and the open dialogs, which also lie inside the window; no label of a
// button, a heading, the rail or the title bar wider than its box without an ellipsis or
// spilling out of it, and the rail's labels whole.
const layout = (page) => page.evaluate(() => {
  const out = [];
  const name = (el) => `${el.tagName.toLowerCase()}.${String(el.className).trim().replace(/\s+/g, ".")}`;
  if (document.documentElement.scrollWidth > innerWidth + 1) out.push(`page ${document.documentElement.scrollWidth}px wide`);
  for (const el of document.querySelectorAll(".scroll, .win *, .firstrun *, .dialog, .dialog *")) {
    // A text field scrolls the text it holds (a long link) by design.
    if (el.matches("input, textarea")) continue;
    if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== "visible" &&
        getComputedStyle(el).textOverflow !== "ellipsis") {
      out.push(`${name(el)} scrolls sideways ${el.scrollWidth}>${el.clientWidth}`);
    }
  }
  const composer = document.querySelector(".win .composer");
  if (composer && composer.getClientRects().length > 0) {
    const r = composer.getBoundingClientRect();
    if (!(r.left >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5 && r.width >= 200)) {
      out.push(`composer ${Math.round(r.left)}..${Math.round(r.right)}, bottom ${Math.round(r.bottom)}`);
    }
  }
  for (const d of document.querySelectorAll(".dialog")) {
    const r = d.getBoundingClientRect();
    if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
      out.push(`${name(d)} outside the window: ${Math.round(r.left)},${Math.round(r.top)}..${Math.round(r.right)},${Math.round(r.bottom)}`);
    }
  }
  for (const el of document.querySelectorAll("button, h1, h2, h3, h4, label, .navrail .lbl, .titlebar span")) {
    if (el.getClientRects().length === 0 || el.clientWidth === 0) continue;
    const s = getComputedStyle(el);
    if (el.scrollWidth > el.clientWidth + 1 && s.textOverflow !== "ellipsis" && s.overflowX !== "visible") {
      out.push(`${name(el)} cut: ${el.textContent.trim()}`);
    }
    // A text that spills out of its label's box, where nothing clips it.
    const box = el.getBoundingClientRect();
    for (const n of el.childNodes) {
      if (n.nodeType !== Node.TEXT_NODE || !n.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const r = range.getBoundingClientRect();
      if (r.left < box.left - 1 || r.right > box.right + 1) out.push(`${name(el)} spills out: ${n.textContent.trim()}`);
    }
  }
  // The rail's labels whole, on one line.
  for (const el of document.querySelectorAll(".navrail .lbl")) {
    if (el.scrollWidth > el.clientWidth + 1) out.push(`rail label shortened: ${el.textContent}`);
  }
  return out;
});

// The widest label of a screen's part: of the texts of its buttons, headings, rail and row
// titles, the one drawn widest (each text node on its own, so that a button's shortcut hint or
// icon is not counted).
const widestLabel = (page, scope) => page.evaluate((scope) => {
  let best = { width: 0, text: "" };
  const root = document.querySelector(scope) ?? document.body;
  const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const text = n.textContent.replace(/\s+/g, " ").trim();
    const label = n.parentElement?.closest("button, h1, h2, h3, h4, label, .navrail .lbl, .set-row .st b");
    if (!text || !label || n.parentElement.getClientRects().length === 0) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const width = range.getBoundingClientRect().width;
    if (width > best.width) best = { width: Math.round(width), text };
  }
  return best;
}, scope);

const widest = {};

// One screen in one language: the screenshot at the first size, then the detector and the
// layout at both sizes; back at the first size afterwards.
// Waits for the transitions that are running (a dialog fading in) to end; endless ones (a
// spinner) are not waited for.
const settledAnimations = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
  .map((a) => a.finished.catch(() => {}))));

async function checkScreen(h, page, code, screen, patterns, scope = "body") {
  await page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
  await settledAnimations(page);
  await page.screenshot({ path: path.join(h.artifacts, `${code}-${screen}.png`) });
  if (MEASURED.includes(code)) widest[`${code} ${screen}`] = await widestLabel(page, scope);
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    assert.deepEqual(await untranslated(page, patterns), [], `${code} ${screen} at ${width}×${height}: English texts on screen`);
    assert.deepEqual(await englishLeft(page, code, screen), [], `${code} ${screen} at ${width}×${height}: texts left as in English`);
    assert.deepEqual(await layout(page), [], `${code} ${screen} at ${width}×${height}: layout`);
  }
  await page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
}

const railTexts = (page) => page.locator(".navrail .lbl").allInnerTexts();
const RAIL = ["rail_chat", "rail_activity", "rail_people", "settings"];

// The app's own layout probe (the test mode hands it over): the side panel in the state of a
// step, and the checks that failed there.
const showSide = (page, side) => page.evaluate(async (side) => (await window.__vokraTest.probe()).showSide(side), side);
const probe = (page, side) => page.evaluate(async (side) => {
  const p = await window.__vokraTest.probe();
  await p.showSide(side);
  return p.checkLayout(side || "sin panel").filter((c) => !c.ok).map((c) => c.what);
}, side);

async function openDialogOf(page, name, selector) {
  await page.evaluate((name) => window.__vokraTest.openDialog(name), name);
  await until(`the ${name} dialog`, () => page.locator(selector).count());
  return page.locator(selector);
}

async function openConversation(h, code) {
  const { page } = await h.open("ana", { context: VIEW });
  await until(`${code}: the open general`, () => page.locator(".ch .title").first().innerText().then((t) => t === "general"));
  return page;
}

async function openSettings(page) {
  await page.locator(".navrail .item").last().click();
  await until("the settings dialog", () => page.locator(".dialog.settings").count());
  return page.locator(".dialog.settings");
}

await flow("i18n", async (h) => {
  await h.up("--anchor", "a1:Acme", "--device", "ana:admin@Acme", "--device", "nora:member@");
  assert.ok(codes.length > 0, "no translation table present");
  const appJson = () => JSON.parse(fs.readFileSync(path.join(h.dir, "ana", "app.json"), "utf8"));
  const restart = (locale, d = "ana", before = () => {}) => {
    h.stack("stop-app", d);
    before();
    h.stack("start-app", d, `LANG=${locale}.UTF-8`);
  };

  // The detectors themselves: an English text of the table that the page shows is found, its
  // translation is not; a text that no table holds is found where the English screen showed it.
  {
    const { page } = await h.open("ana", { context: VIEW });
    await until("the open general", () => page.locator(".ch .title").first().innerText().then((t) => t === "general"));
    const patterns = englishPatterns(table(codes[0]));
    await page.evaluate(([a, b]) => {
      for (const text of [a, b]) document.body.append(Object.assign(document.createElement("p"), { textContent: text }));
    }, [en.react, table(codes[0]).react]);
    const found = await untranslated(page, patterns);
    assert.ok(found.includes(`react: ${en.react}`), "the detector finds an English text");
    assert.ok(!found.some((f) => f.endsWith(`: ${table(codes[0]).react}`)), "and not its translation");
    englishScreens.selftest = new Set(["Saved by hand", "Acme"]);
    await page.evaluate(() => document.body.append(Object.assign(document.createElement("p"), { textContent: "Saved by hand" })));
    assert.deepEqual(await englishLeft(page, codes[0], "selftest"), ["Saved by hand"], "a text no table holds, left as in English");
    await page.context().close();
  }

  const timings = [];
  for (const code of ["en", ...codes]) {
    const started = Date.now();
    const own = table(code);
    const patterns = englishPatterns(own);

    // The first run of a computer in no company: the wizard over the join screen, then the
    // join screen itself. Skipping the wizard is remembered, so each language starts without
    // the settings file.
    {
      restart(LOCALES[code], "nora", () => fs.rmSync(path.join(h.dir, "nora", "app.json"), { force: true }));
      const { page } = await h.open("nora", { context: VIEW });
      const wizard = page.locator(".dialog.welcome[data-step='1']");
      await wizard.waitFor();
      assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, window.__vokraTest.app.boot.settings.language ?? ""]),
        [code, ""], `${code}: the first run's language from LANG`);
      assert.equal(await page.locator(".dialog.welcome").getAttribute("aria-label"), own.welcome_title, `${code}: the wizard`);
      await checkScreen(h, page, code, "welcome", patterns, ".dialog.welcome");
      await page.locator(".wl-skip").click();
      await wizard.waitFor({ state: "detached" });
      assert.equal(await page.locator(".firstrun .jcard h1").innerText(), own.join_title, `${code}: the join screen's title`);
      await checkScreen(h, page, code, "join", patterns, ".firstrun .jcard");
      await page.context().close();
      h.stack("stop-app", "nora");
    }

    restart(LOCALES[code]);
    const page = await openConversation(h, code);

    // The conversation.
    const marks = await page.evaluate(() => [document.documentElement.lang, window.__vokraTest.app.boot.settings.language ?? ""]);
    assert.deepEqual(marks, [code, ""], `${code}: the page's language from LANG, no language setting`);
    assert.equal(await page.locator("textarea").getAttribute("placeholder"), own.write_in.replace("%1$s", "general"), code);
    assert.deepEqual(await railTexts(page), RAIL.map((k) => own[k]), `${code}: the rail`);
    await checkScreen(h, page, code, "conversation", patterns, ".win");
    await showSide(page, "details");
    await checkScreen(h, page, code, "details", patterns, ".win > .side");
    // The app's own layout probe, with the details panel closed and open.
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      for (const side of ["", "details"]) {
        assert.deepEqual(await probe(page, side), [], `${code} at ${width}×${height}, panel «${side}»: the layout probe`);
      }
    }
    await showSide(page, "");
    await page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });

    // The settings' General section.
    const dialog = await openSettings(page);
    assert.equal(await dialog.locator(".set-nav h2").innerText(), own.settings, `${code}: the settings' title`);
    assert.equal(await dialog.locator(".set-top h3").innerText(), own.set_general, `${code}: the General section`);
    assert.deepEqual(await dialog.locator(".set-nav .row").allInnerTexts(),
      ["set_general", "set_notifications", "set_company", "set_about"].map((k) => own[k]), `${code}: the sections`);
    await until(`${code}: this device marked`, async () => (await dialog.locator(".set-row.dev .this").allInnerTexts()).join() === own.this_device);
    await checkScreen(h, page, code, "settings", patterns, ".dialog.settings");
    await dialog.locator(".set-top .ibtn").click();
    await until(`${code}: the settings closed`, async () => (await page.locator(".dialog.settings").count()) === 0);

    // The invite dialog: its form with a name, then the new code.
    const invite = await openDialogOf(page, "invite", ".dialog.invite");
    await invite.getByPlaceholder(own.person_name_ph).fill("Iker");
    await checkScreen(h, page, code, "invite", patterns, ".dialog.invite");
    await invite.locator("[data-testid=invite-create]").click();
    await until(`${code}: the code`, () => invite.locator(".bigcode").getAttribute("data-code"));
    assert.equal(await invite.locator(".done").innerText(), own.done, `${code}: the code's view`);
    await checkScreen(h, page, code, "invite-code", patterns, ".dialog.invite");
    await invite.locator(".done").click();
    await until(`${code}: the invite dialog closed`, async () => (await page.locator(".dialog.invite").count()) === 0);

    // The people view.
    await page.locator(".navrail .item").nth(2).click();
    await until(`${code}: the people view`, () => page.locator(".people-view .card").count());
    assert.equal(await page.locator(".people-view .vh .tt b").innerText(), own.rail_people, `${code}: the people view's title`);
    await checkScreen(h, page, code, "people", patterns, ".people-view");

    await page.context().close();
    timings.push(`${code} ${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
  console.log(`i18n: per language ${timings.join(", ")}`);
  for (const [screen, w] of Object.entries(widest)) console.log(`i18n: widest label, ${screen}: ${w.width} px «${w.text}»`);

  // The language chosen in the settings, with LANG German: French applies at once to the
  // dialog's own title and to the rail; the system's language again keeps French until the
  // next start, which comes up in German.
  {
    const fr = table("fr");
    const de = table("de");
    restart("de_DE");
    const page = await openConversation(h, "de");
    assert.deepEqual(await railTexts(page), RAIL.map((k) => de[k]), "German from LANG");
    const dialog = await openSettings(page);
    assert.equal(await dialog.locator(".set-nav h2").innerText(), de.settings);
    const select = dialog.locator("select.lang");
    const frLabel = await select.locator("option[value=fr]").innerText();
    assert.equal(frLabel, "Français · French");
    await select.selectOption({ label: frLabel });
    const atOnce = await page.evaluate(() => ({
      title: document.querySelector(".dialog.settings .set-nav h2").textContent,
      rail: [...document.querySelectorAll(".navrail .lbl")].map((s) => s.textContent),
      lang: document.documentElement.lang,
    }));
    assert.deepEqual(atOnce, { title: fr.settings, rail: RAIL.map((k) => fr[k]), lang: "fr" }, "French at once");
    await until("fr saved", () => appJson().language === "fr");

    await select.selectOption("");
    await until("the system's language saved", () => (appJson().language ?? "") === "");
    assert.equal(await select.locator("option:checked").innerText(), fr.lang_system);
    assert.equal(await dialog.locator(".set-nav h2").innerText(), fr.settings, "still French after the system's language");
    assert.deepEqual(await railTexts(page), RAIL.map((k) => fr[k]));
    assert.equal(await page.evaluate(() => document.documentElement.lang), "fr");
    await page.context().close();

    restart("de_DE");
    const again = await openConversation(h, "de");
    assert.equal(await again.evaluate(() => document.documentElement.lang), "de", "the next start in LANG's language");
    assert.deepEqual(await railTexts(again), RAIL.map((k) => de[k]));
    await again.context().close();
  }
});
