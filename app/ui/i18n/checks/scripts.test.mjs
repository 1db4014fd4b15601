import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { check } from "./scripts.mjs";

const i18n = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const read = (file) => JSON.parse(fs.readFileSync(path.join(i18n, file), "utf8"));
const en = read("en.json");
const glossary = read("glossary.json");

function hasOpencc() {
  try {
    execFileSync("opencc", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}
const opencc = hasOpencc();

const keysOf = (findings) => [...new Set(findings.map((f) => f.key))].sort();

// Each fixture holds one kind of fault next to texts that are right; only the faulty keys may be named.
const fixtures = [
  { file: "zh-CN.traditional.json", code: "zh-CN", keys: ["call_devices"], needsOpencc: true },
  { file: "zh-TW.simplified.json", code: "zh-TW", keys: ["call_devices"], needsOpencc: true },
  { file: "ja.no-kana.json", code: "ja", keys: ["call_in_call", "net_connected_to", "send"] },
  { file: "hi.latin.json", code: "hi", keys: ["tray_open"] },
  { file: "ko.full-width.json", code: "ko", keys: ["call_n_people", "st_read", "tray_unread"] },
];

for (const { file, code, keys, needsOpencc } of fixtures) {
  test(`fixture ${file} is reported on exactly its faulty keys`, { skip: needsOpencc && !opencc && "opencc is not installed" }, () => {
    const findings = check({ code, table: read(`testdata/scripts/${file}`), en, glossary: {} });
    assert.deepEqual(keysOf(findings), keys, JSON.stringify(findings, null, 1));
  });
}

test("a key the glossary excepts is not held to the kana rule", () => {
  const findings = check({
    code: "ja",
    table: read("testdata/scripts/ja.no-kana.json"),
    en,
    glossary: { ja: { exceptions: { net_connected_to: "label form" } } },
  });
  assert.deepEqual(keysOf(findings), ["call_in_call", "send"]);
});

test("a full-width character is reported even on a key the glossary excepts", () => {
  const findings = check({
    code: "ko",
    table: { tray_unread: "읽지 않은 메시지 ％1$d개" },
    en,
    glossary: { ko: { exceptions: { tray_unread: "any reason" } } },
  });
  assert.deepEqual(keysOf(findings), ["tray_unread"]);
});

test("without opencc the Chinese check is skipped, and fails under CI", (t) => {
  const saved = { PATH: process.env.PATH, CI: process.env.CI };
  t.after(() => {
    process.env.PATH = saved.PATH;
    if (saved.CI === undefined) delete process.env.CI;
    else process.env.CI = saved.CI;
  });
  const table = read("testdata/scripts/zh-TW.simplified.json");
  process.env.PATH = "/nonexistent";
  delete process.env.CI;
  t.mock.method(console, "warn", () => {});
  assert.deepEqual(check({ code: "zh-TW", table, en, glossary: {} }), []);
  process.env.CI = "true";
  assert.deepEqual(keysOf(check({ code: "zh-TW", table, en, glossary: {} })), ["*"]);
});

// Every language table in the folder passes, with the glossary's exceptions.
const tables = fs.readdirSync(i18n).filter((f) => f.endsWith(".json") && f !== "en.json" && f !== "glossary.json");
for (const file of tables) {
  const code = file.replace(/\.json$/, "");
  test(`table ${code} passes the script checks`, { skip: code.startsWith("zh") && !opencc && "opencc is not installed" }, () => {
    assert.deepEqual(check({ code, table: read(file), en, glossary }), []);
  });
}
