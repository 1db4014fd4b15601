// Polish, Russian and Romanian change the noun with the number (1, 2–4, 5–21, 22…; Romanian adds
// "de" from 20), and a table has only one text for all of them. A number is therefore written as the
// value of a label ("Odpowiedzi: %1$d"), where nothing has to agree with it. A text that reads
// correctly for every number in another way is listed in the language's glossary "exceptions"
// with the reason.

export const LABEL_LANGUAGES = new Set(["pl", "ru", "ro"]);

const NUMBER = /%\d+\$d/g;
const HAS_NUMBER = /%\d+\$d/;

export function check({ code, table, en, glossary }) {
  if (!LABEL_LANGUAGES.has(code)) return [];
  const exceptions = glossary?.[code]?.exceptions ?? {};
  const findings = [];
  for (const [key, english] of Object.entries(en)) {
    const text = table[key];
    if (typeof text !== "string" || !HAS_NUMBER.test(english)) continue;
    if (Object.hasOwn(exceptions, key)) {
      if (!String(exceptions[key]).trim()) findings.push({ key, message: "exception without a reason" });
      continue;
    }
    for (const m of text.matchAll(NUMBER)) {
      if (text.slice(m.index - 2, m.index) !== ": ") {
        findings.push({
          key,
          message: `${m[0]} must follow “: ” (label form) or the key needs a reason in glossary.${code}.exceptions`,
        });
      }
    }
  }
  return findings;
}
