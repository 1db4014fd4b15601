// Script checks for the tables whose language has its own script: each Chinese table stays in its
// own script (a converter run over it changes nothing), Japanese sentences carry kana, Hindi texts
// are in Devanagari, and no full-width character creeps into or next to a placeholder (an IME
// easily turns "%1$d" into "％1$d", which then shows up raw on screen).
import { execFileSync } from "node:child_process";

// Names that stay in Latin letters in every language (products, file formats, the AI badge);
// they do not make a text "have letters".
const KEPT_NAMES = ["Vokra", "Pendra", "Zelmar", "WhatsApp", "Tailscale", "Android", "QR", "AI", "PNG", "JPEG", "WebP", "UDP"];

// zh-CN must be unchanged by Traditional→Simplified, zh-TW by Simplified→Traditional with the
// Taiwan variants.
const OPENCC = { "zh-CN": "t2s.json", "zh-TW": "s2tw.json" };

const PLACEHOLDER = /%\d+\$[sd]/g;
const KANA = /[\p{Script=Hiragana}\p{Script=Katakana}]/u;
const DEVANAGARI = /\p{Script=Devanagari}/u;
const LETTER = /\p{L}/u;

function lettersLeft(text) {
  let rest = text.replace(PLACEHOLDER, " ");
  for (const name of KEPT_NAMES) rest = rest.split(name).join(" ");
  return LETTER.test(rest);
}

// "Connecting…", "%1$d people", "10 minutes": one word once placeholders, numbers and
// punctuation are set aside. Such labels are often a bare kanji compound in Japanese.
function isSingleWord(english) {
  const words = (english ?? "").replace(PLACEHOLDER, " ").match(/\p{L}[\p{L}’'-]*/gu) ?? [];
  return words.length === 1;
}

function placeholderFindings(key, text) {
  const out = [];
  // Anything shaped like a placeholder but written with a full-width %, digit, $ or letter.
  for (const m of text.matchAll(/[%％][0-9０-９]+[$＄][sdｓｄ]/g)) {
    if (/[^\x00-\x7f]/.test(m[0])) out.push({ key, message: `placeholder written with full-width characters: ${m[0]}` });
  }
  if (/％%\d+\$[sd]|%\d+\$[sd]％/.test(text)) out.push({ key, message: "full-width ％ next to a placeholder" });
  return out;
}

// Converts every text in one opencc run; returns null when opencc is not available.
function convertAll(config, texts) {
  try {
    const out = execFileSync("opencc", ["-c", config], {
      input: texts.join("\n") + "\n",
      encoding: "utf8",
      stdio: ["pipe", "pipe", "pipe"],
    });
    return out.replace(/\n$/, "").split("\n");
  } catch (err) {
    if (err.code === "ENOENT") return null;
    throw err;
  }
}

function scriptFindings(code, entries) {
  const config = OPENCC[code];
  if (!config) return [];
  // A text with a line break cannot be matched back line by line; other checks already reject it.
  const simple = entries.filter(([, text]) => !/[\r\n]/.test(text));
  const converted = convertAll(config, simple.map(([, text]) => text));
  if (converted === null) {
    if (process.env.CI === "true") return [{ key: "*", message: `opencc is not installed: ${code} cannot be checked` }];
    console.warn(`scripts: opencc is not installed, ${code} script check skipped`);
    return [];
  }
  if (converted.length !== simple.length) return [{ key: "*", message: `opencc -c ${config} returned ${converted.length} lines for ${simple.length} texts` }];
  const out = [];
  simple.forEach(([key, text], i) => {
    if (converted[i] !== text) {
      const script = code === "zh-CN" ? "Simplified" : "Taiwan Traditional";
      out.push({ key, message: `not ${script} only: opencc -c ${config} gives “${converted[i]}”` });
    }
  });
  return out;
}

export function check({ code, table, en, glossary }) {
  const entries = Object.entries(table).filter(([, text]) => typeof text === "string");
  // The glossary's exceptions name keys whose review decided that a form is right as it is.
  const excepted = glossary?.[code]?.exceptions ?? {};
  const out = [];
  for (const [key, text] of entries) {
    out.push(...placeholderFindings(key, text));
    if (key in excepted) continue;
    if (code === "ja" && lettersLeft(text) && !KANA.test(text) && !isSingleWord(en?.[key])) {
      out.push({ key, message: "Japanese text without kana" });
    }
    if (code === "hi" && lettersLeft(text) && !DEVANAGARI.test(text)) {
      out.push({ key, message: "Hindi text without Devanagari" });
    }
  }
  out.push(...scriptFindings(code, entries));
  return out;
}
