import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { check } from "./plural.mjs";

const data = (name) => JSON.parse(fs.readFileSync(new URL(`../testdata/${name}`, import.meta.url), "utf8"));
const en = data("plural-en.json");
const glossary = data("plural-glossary.json");
const keys = (findings) => findings.map((f) => f.key).sort();

test("numbers outside the label form are reported by key, the glossary's exceptions are not", () => {
  const findings = check({ code: "ru", table: data("plural-ru-bad.json"), en, glossary });
  assert.deepEqual(keys(findings), ["members_n", "n_replies"]);
  assert.match(findings[0].message, /label form/);
});

test("label forms pass, including a second number covered by an exception", () => {
  assert.deepEqual(check({ code: "ru", table: data("plural-ru-good.json"), en, glossary }), []);
});

test("an exception only counts with a reason", () => {
  const empty = { ru: { exceptions: { st_read: " " } } };
  const findings = check({ code: "ru", table: data("plural-ru-good.json"), en, glossary: empty });
  assert.deepEqual(findings, [
    { key: "st_read", message: "exception without a reason" },
  ]);
});

test("languages whose nouns do not agree with numbers are not checked", () => {
  for (const code of ["tr", "de", "ja"]) {
    assert.deepEqual(check({ code, table: data("plural-ru-bad.json"), en, glossary }), []);
  }
});

test("the committed pl, ru and ro tables pass against en.json and glossary.json", () => {
  const dir = new URL("../", import.meta.url);
  const read = (f) => JSON.parse(fs.readFileSync(new URL(f, dir), "utf8"));
  const realEn = read("en.json");
  const realGlossary = read("glossary.json");
  for (const code of ["pl", "ru", "ro"]) {
    if (!fs.existsSync(new URL(`${code}.json`, dir))) continue;
    const findings = check({ code, table: read(`${code}.json`), en: realEn, glossary: realGlossary });
    assert.deepEqual(findings, [], `${code}: ${JSON.stringify(findings)}`);
  }
});
