#!/usr/bin/env node
// The checks every translation table must pass, on every table present in this folder, then on
// the broken fixtures of testdata/ (each must fail, naming its key).
//
//   node check.mjs              all tables, then the fixtures
//   node check.mjs de fr        only these tables (no fixtures)
//
// A table is <code>.json for a code of LANGUAGES (app/ui/src/i18n.svelte.js): exactly the keys of
// en.json in the same byte order, one member per line, and per key a text with the English
// text's placeholders, product names and "@" mentions, typographic punctuation, and the
// glossary's fixed word for every product term the English text holds. Every module in checks/
// adds its own findings: `check({ code, table, en, glossary })` returns `[{ key, message }]`.
import { readdirSync, readFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));

// Names that stay as they are in every language, counted in each text.
export const PRODUCT_NAMES = ["Vokra", "Pendra", "Zelmar", "WhatsApp", "Tailscale", "Android", "QR"];

// Quotation marks a text may hold only when its language's glossary "quotes" lists them. The
// apostrophe ’ is not among them (every language may use it), nor the › of menu paths.
const QUOTE_MARKS = "«»“”„‟‘‚「」『』";

// Languages written without spaces between words: a glossary stem matches anywhere there.
const UNSPACED = new Set(["ja", "zh-CN", "zh-TW"]);

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// The codes of LANGUAGES, read from the front-end's list so that it stays the only one.
export function languageCodes() {
  const source = readFileSync(join(HERE, "../src/i18n.svelte.js"), "utf8");
  return [...source.matchAll(/^\s*\["([A-Za-z-]+)", "[^"]*", "[^"]*"\],$/gm)].map((m) => m[1]);
}

// The members of a table file as written, line by line, with the problems of its layout.
export function readTable(raw) {
  const entries = [];
  const problems = [];
  const lines = raw.split("\n");
  if (lines[0] !== "{") problems.push({ key: "(file)", message: "does not start with a line “{”" });
  if (!raw.endsWith("}\n")) problems.push({ key: "(file)", message: "does not end with “}” and a final newline" });
  const body = lines.slice(1, raw.endsWith("\n") ? -2 : -1);
  body.forEach((line, i) => {
    const last = i === body.length - 1;
    const m = /^ {2}("(?:[^"\\]|\\.)*"): ("(?:[^"\\]|\\.)*"|[^,]*)(,?)$/.exec(line);
    let key;
    let value;
    try {
      key = m && JSON.parse(m[1]);
      value = m && JSON.parse(m[2]);
    } catch {
      key = undefined;
    }
    if (key === undefined || key === null) {
      const guess = /^\s*"([^"]*)"/.exec(line);
      problems.push({ key: guess ? guess[1] : `(line ${i + 2})`, message: "line is not one member “key”: “text”" });
      return;
    }
    if ((m[3] === ",") === last) problems.push({ key, message: last ? "comma after the last member" : "missing comma" });
    entries.push([key, value]);
  });
  return { entries, problems };
}

// The placeholders of a text (%1$s, %2$d...), as a sorted list without repeats.
const placeholders = (text) => [...new Set(text.match(/%\d+\$[sd]/g) ?? [])].sort();
const count = (text, word) => text.split(word).length - 1;
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Whether `text` holds a glossary stem. A stem matches at the start of a word, case-insensitive;
// "a+b" needs both parts; a part written "*x" may also sit inside a word (compounds); in languages
// written without spaces every part may sit anywhere.
export function hasStem(text, stem, inside = false) {
  return stem.split("+").every((part) => {
    const anywhere = inside || part.startsWith("*");
    const p = escape(part.replace(/^\*/, ""));
    return new RegExp(anywhere ? p : `(?<![\\p{L}\\p{M}\\p{N}])${p}`, "iu").test(text);
  });
}

// The product terms an English text holds: a stem of the term's English list matches, and the
// key is not one where the English word has another sense.
export function englishTerms(key, text, glossary) {
  const en = glossary.en ?? {};
  return Object.entries(en.terms ?? {})
    .filter(([term, stems]) => stems.some((s) => hasStem(text, s)) && !(en.other_sense?.[term]?.keys ?? []).includes(key))
    .map(([term]) => term);
}

// A language's glossary entry, on its own.
export function checkGlossaryEntry(code, glossary) {
  const out = [];
  const entry = glossary[code];
  const terms = Object.keys(glossary.en?.terms ?? {});
  if (!entry) return [{ key: "(glossary)", message: `no entry for ${code} in glossary.json` }];
  for (const field of ["register", "quotes"]) {
    if (typeof entry[field] !== "string" || !entry[field]) out.push({ key: "(glossary)", message: `no "${field}"` });
  }
  if (!(typeof entry.spell === "string" || entry.spell === null)) out.push({ key: "(glossary)", message: `"spell" is not a dictionary name or null` });
  for (const term of terms) {
    const t = entry.terms?.[term];
    if (!t || typeof t.text !== "string" || !Array.isArray(t.stems) || t.stems.length === 0) {
      out.push({ key: "(glossary)", message: `term “${term}” has no text and stems` });
    } else if (!t.stems.some((s) => hasStem(t.text, s, UNSPACED.has(code)))) {
      out.push({ key: "(glossary)", message: `term “${term}”: its text “${t.text}” matches none of its stems` });
    }
  }
  for (const [key, why] of Object.entries(entry.exceptions ?? {})) {
    if (typeof why !== "string" || !why) out.push({ key, message: "glossary exception without a reason" });
  }
  return out;
}

// The text checks of one key.
function checkText(code, key, text, english, glossary) {
  const out = [];
  const add = (message) => out.push({ key, message });
  if (typeof text !== "string") return [{ key, message: "text is not a string" }];
  if (text === "" && english !== "") add("empty text");
  if (text.includes('"')) add("holds an ASCII double quote");
  if (/[\n\r\u2028\u2029]/.test(text)) add("holds a line break");
  if (/^\s/.test(text) !== /^\s/.test(english)) add("leading blank differs from English");
  if (/\s$/.test(text) !== /\s$/.test(english)) add("trailing blank differs from English");
  if (/<\/?[A-Za-z][^>]*>|&[a-z]+;/.test(text)) add("holds markup");
  const want = placeholders(english);
  const got = placeholders(text);
  if (want.join() !== got.join()) add(`placeholders ${got.join(" ") || "none"}, English has ${want.join(" ") || "none"}`);
  if (/%(?!\d+\$[sd])/.test(text)) add("a % that is not a placeholder");
  for (const name of PRODUCT_NAMES) {
    if (count(text, name) !== count(english, name)) add(`“${name}” ${count(text, name)} times, English ${count(english, name)}`);
  }
  for (const at of english.match(/@%\d+\$s/g) ?? []) {
    if (count(text, at) !== count(english, at)) add(`“${at}” not kept`);
  }
  if (/[!¡]/.test(text) && !english.includes("!")) add("exclamation mark");
  if (text.includes("...")) add("three dots in place of “…”");
  if (text.includes("'") && !english.includes("'")) add("ASCII apostrophe in place of “’”");
  const allowed = glossary[code]?.quotes ?? "";
  const foreign = [...new Set([...text].filter((c) => QUOTE_MARKS.includes(c) && !allowed.includes(c)))];
  if (foreign.length) add(`quotation marks ${foreign.join(" ")} are not the language’s (${allowed || "none in the glossary"})`);
  if (key === "mention_all" && !/^\p{L}[\p{L}\p{M}]*$/u.test(text)) add("must be one word of letters (it follows “@”)");
  if (key === "pasted_image" && !/^[\p{L}\p{M}\p{N}_-]+$/u.test(text)) add("must be one word safe in a file name");
  if (key === "ai_badge" && [...text].length > 4) add("longer than 4 characters");
  const entry = glossary[code];
  if (entry && !Object.hasOwn(entry.exceptions ?? {}, key)) {
    for (const term of englishTerms(key, english, glossary)) {
      const t = entry.terms?.[term];
      if (t && !t.stems.some((s) => hasStem(text, s, UNSPACED.has(code)))) add(`glossary term “${term}” (${t.text}) missing`);
    }
  }
  return out;
}

// The extra checks of checks/*.mjs, loaded once.
let modules;
async function extraChecks() {
  if (!modules) {
    const dir = join(HERE, "checks");
    const files = existsSync(dir) ? readdirSync(dir).filter((f) => f.endsWith(".mjs") && !f.endsWith(".test.mjs")).sort() : [];
    modules = [];
    for (const f of files) {
      const mod = await import(pathToFileURL(join(dir, f)).href);
      if (typeof mod.check !== "function") throw new Error(`checks/${f} exports no check()`);
      modules.push({ name: f.replace(/\.mjs$/, ""), check: mod.check });
    }
  }
  return modules;
}

// Every finding for one table file. `enRaw` is the English table's text, `glossary` the parsed
// glossary.json.
export async function checkTable(code, raw, enRaw, glossary) {
  const en = readTable(enRaw).entries;
  const enTable = Object.fromEntries(en);
  const { entries, problems } = readTable(raw);
  const out = [...problems, ...checkGlossaryEntry(code, glossary)];
  const seen = new Set();
  entries.forEach(([key], i) => {
    if (seen.has(key)) out.push({ key, message: "repeated" });
    seen.add(key);
    if (!Object.hasOwn(enTable, key)) out.push({ key, message: "not a key of en.json" });
    if (i > 0 && byteOrder(entries[i - 1][0], key) >= 0) out.push({ key, message: `out of byte order (after “${entries[i - 1][0]}”)` });
  });
  for (const [key] of en) if (!seen.has(key)) out.push({ key, message: "missing" });
  const table = Object.fromEntries(entries);
  for (const [key, text] of entries) {
    if (Object.hasOwn(enTable, key)) out.push(...checkText(code, key, text, enTable[key], glossary));
  }
  // The modules see the whole glossary, with the language's own members also at the top, so a
  // module may read either glossary[code].exceptions or glossary.exceptions.
  const view = { ...glossary, ...(glossary[code] ?? {}) };
  for (const { name, check } of await extraChecks()) {
    for (const f of check({ code, table, en: enTable, glossary: view }) ?? []) out.push({ key: f.key, message: `${name}: ${f.message}` });
  }
  return out;
}

const readJson = (path) => JSON.parse(readFileSync(path, "utf8"));

async function checkPresentTables(only) {
  const glossary = readJson(join(HERE, "glossary.json"));
  const enRaw = readFileSync(join(HERE, "en.json"), "utf8");
  const codes = languageCodes().filter((c) => c !== "en" && (only.length === 0 || only.includes(c)));
  let failed = 0;
  let present = 0;
  for (const code of codes) {
    const path = join(HERE, `${code}.json`);
    if (!existsSync(path)) continue;
    present++;
    const findings = await checkTable(code, readFileSync(path, "utf8"), enRaw, glossary);
    for (const f of findings) console.log(`FAIL ${code} ${f.key}: ${f.message}`);
    failed += findings.length;
  }
  const unknown = readdirSync(HERE).filter((f) => f.endsWith(".json") && f !== "glossary.json" && !languageCodes().includes(f.slice(0, -5)));
  for (const f of unknown) console.log(`FAIL ${f}: not a language of LANGUAGES`);
  const order = Object.keys(glossary);
  const expected = languageCodes().filter((c) => Object.hasOwn(glossary, c));
  if (order.join() !== expected.join()) console.log(`FAIL glossary.json: entries not in the order of LANGUAGES (${order.join(" ")})`);
  failed += unknown.length + (order.join() !== expected.join() ? 1 : 0);
  console.log(`${present} tables checked, ${failed} findings`);
  return failed === 0;
}

// testdata/cases.json: [{ "table": file, "code": code, "key": key, "finding": part of the message }].
// testdata/en.json is their English table; testdata/good.json must pass, each case must fail on
// its key with its finding.
async function checkFixtures() {
  const dir = join(HERE, "testdata");
  const glossary = readJson(join(HERE, "glossary.json"));
  const enRaw = readFileSync(join(dir, "en.json"), "utf8");
  const cases = readJson(join(dir, "cases.json"));
  let ok = true;
  const good = await checkTable(cases.good.code, readFileSync(join(dir, cases.good.table), "utf8"), enRaw, glossary);
  for (const f of good) {
    console.log(`FAIL fixture ${cases.good.table} should pass: ${f.key}: ${f.message}`);
    ok = false;
  }
  for (const c of cases.bad) {
    const findings = await checkTable(c.code, readFileSync(join(dir, c.table), "utf8"), enRaw, glossary);
    const hit = findings.some((f) => f.key === c.key && f.message.includes(c.finding));
    if (!hit) {
      console.log(`FAIL fixture ${c.table}: no finding “${c.finding}” on ${c.key} (got: ${findings.map((f) => `${f.key}: ${f.message}`).join("; ") || "none"})`);
      ok = false;
    }
  }
  console.log(`${cases.bad.length} broken fixtures checked`);
  return ok;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const only = process.argv.slice(2);
  const tablesOk = await checkPresentTables(only);
  const fixturesOk = only.length ? true : await checkFixtures();
  process.exit(tablesOk && fixturesOk ? 0 : 1);
}
