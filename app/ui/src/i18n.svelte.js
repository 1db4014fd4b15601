// Translation tables and the current language. The tables are the same files the back end
// embeds (app/ui/i18n/<code>.json); texts are looked up here without a command. The glossary
// beside them is the translators' reference, not a language, and stays out of the bundle.
const tables = import.meta.glob(["../i18n/*.json", "!../i18n/glossary.json"], { eager: true, import: "default" });

export const TEXTS = Object.fromEntries(
  Object.entries(tables).map(([path, table]) => [path.slice(path.lastIndexOf("/") + 1, -".json".length), table]),
);

export const LANGUAGES = [
  ["en", "English", "English (US)"],
  ["es-ES", "Español", "Spanish (Spain)"],
  ["es-MX", "Español (México)", "Spanish (Mexico)"],
  ["fr", "Français", "French"],
  ["de", "Deutsch", "German"],
  ["it", "Italiano", "Italian"],
  ["pt-BR", "Português (Brasil)", "Portuguese (BR)"],
  ["pt-PT", "Português (Portugal)", "Portuguese (PT)"],
  ["da", "Dansk", "Danish"],
  ["nb", "Norsk bokmål", "Norwegian"],
  ["sv", "Svenska", "Swedish"],
  ["pl", "Polski", "Polish"],
  ["ro", "Română", "Romanian"],
  ["ru", "Русский", "Russian"],
  ["tr", "Türkçe", "Turkish"],
  ["hi", "हिन्दी", "Hindi"],
  ["ja", "日本語", "Japanese"],
  ["ko", "한국어", "Korean"],
  ["vi", "Tiếng Việt", "Vietnamese"],
  ["zh-CN", "简体中文", "Chinese (Simplified)"],
  ["zh-TW", "繁體中文", "Chinese (Traditional)"],
].map(([code, native, english]) => ({ code, native, english }));

export const uiLanguage = $state({ code: "en" });

// Puts argument n in place of every %n$s and %n$d, as plain text; placeholders without an
// argument stay.
export function fill(text, args) {
  let out = text;
  args.forEach((arg, i) => {
    const n = i + 1;
    out = out.replaceAll(`%${n}$s`, () => String(arg)).replaceAll(`%${n}$d`, () => String(arg));
  });
  return out;
}

export function translate(key, fallback = "", ...args) {
  const text = TEXTS[uiLanguage.code]?.[key] ?? TEXTS.en?.[key] ?? fallback;
  return fill(text, args);
}

export function setLanguage(code) {
  uiLanguage.code = code && Object.hasOwn(TEXTS, code) ? code : "en";
  if (typeof document !== "undefined") document.documentElement.lang = uiLanguage.code;
}
