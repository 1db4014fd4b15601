// Links in message texts: detection, the checks that keep malformed or unsafe addresses plain,
// and the markup of an accepted link. Pure functions; the actions that open links are in
// actions.js.
import { escapeHtml } from "./escape.js";

export const PH_OPEN = "\uE000";
export const PH_CLOSE = "\uE001";

export const TLDS = [
  "com", "net", "org", "edu", "gov", "es", "eu", "io", "dev", "app", "co", "uk", "de", "fr", "it", "pt", "nl",
  "be", "ch", "at", "se", "no", "dk", "fi", "pl", "cz", "ie", "ee", "ro", "gr", "tr", "us", "ca", "mx", "ar",
  "cl", "pe", "uy", "br", "jp", "cn", "in", "au", "nz", "info", "biz", "me", "tv", "cat", "gal", "eus",
  "online", "site", "store", "shop", "tech", "cloud", "xyz", "news", "blog", "page",
];

// Any character but white space, < > " ` controls and the placeholders.
const A = "[^\\s<>\"`\\u0000-\\u001F\\u007F\\uE000\\uE001]";
const LABEL = "[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?";
const LABEL63 = "[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?";
// Longest first, so that "co" never wins over "com".
const TLD = [...TLDS].sort((a, b) => b.length - a.length).join("|");

// The seven forms, in the order that wins at one position.
const FORMS = [
  ["int", "(?<![A-Za-z0-9_/])vokra:\\/\\/open#[0-9a-f]+\\/[A-Za-z0-9_-]+(?:\\/[0-9a-f]+)?"],
  ["url", `(?<![\\p{L}\\p{N}])(?:[Hh][Tt][Tt][Pp][Ss]?:\\/\\/|[Ww][Ww][Ww]\\.)${A}+`],
  ["mailto", `(?<![\\p{L}\\p{N}])mailto:${A}+`],
  ["mail", `(?<![\\p{L}\\p{N}._%+-])[\\p{L}\\p{N}._%+-]+@(?:${LABEL}\\.)+\\p{L}{2,}`],
  ["telto", "(?<![\\p{L}\\p{N}])tel:\\+?[0-9][0-9().-]{5,}[0-9]"],
  ["tel", "(?<![\\p{L}\\p{N}+])\\+[1-9][0-9]{0,2}(?:[ .-]?[0-9]{2,4}){2,5}(?![0-9])"],
  ["bare", `(?<![\\p{L}\\p{N}_.@/:-])(?:${LABEL63}\\.)+(?:${TLD})(?![A-Za-z0-9-])(?::[0-9]{2,5})?(?:[/?#]${A}*)?`],
];
const SCAN = new RegExp(FORMS.map(([name, re]) => `(?<${name}>${re})`).join("|"), "gu");

const TRIM = new Set([".", ",", ";", ":", "!", "?", "'", '"', "*", "_", "~", "…", "»", "”", "’"]);
const PAIRS = { ")": "(", "]": "[", "}": "{" };

function count(text, ch) {
  let n = 0;
  for (const c of text) if (c === ch) n++;
  return n;
}

export function trimLink(text) {
  let t = text;
  for (;;) {
    const last = t.slice(-1);
    if (TRIM.has(last) || (PAIRS[last] && count(t, last) > count(t, PAIRS[last]))) t = t.slice(0, -1);
    else return t;
  }
}

export function isOpenable(address) {
  let u;
  try {
    u = new URL(address);
  } catch {
    return false;
  }
  if (u.protocol === "http:" || u.protocol === "https:") return u.host !== "" && u.username === "" && u.password === "";
  if (u.protocol === "mailto:") {
    let path;
    try {
      path = decodeURIComponent(u.pathname);
    } catch {
      return false;
    }
    return /^[^\s@]+@[^\s@]+$/.test(path);
  }
  if (u.protocol === "tel:") return /^\+?[0-9().-]{6,}$/.test(u.pathname);
  return false;
}

const WWW_OK = /^www\.[^./]+\.[^./]/i;

// The link a match stands for, or null; `text` is what is shown, a prefix of the match.
function accept(kind, match) {
  switch (kind) {
    case "int":
      return { kind: "int", text: match, href: match };
    case "url": {
      const text = trimLink(match);
      if (/^(?:https?:\/\/|www\.)$/i.test(text)) return null;
      const www = /^www\./i.test(text);
      if (www && !WWW_OK.test(text)) return null;
      const href = www ? "https://" + text : text;
      return isOpenable(href) ? { kind: "url", text, href } : null;
    }
    case "mailto": {
      const text = trimLink(match);
      return isOpenable(text) ? { kind: "mail", text, href: text } : null;
    }
    case "mail":
      if (/^[._%+-]/.test(match) || !isOpenable("mailto:" + match)) return null;
      return { kind: "mail", text: match, href: "mailto:" + match };
    case "telto":
      return { kind: "tel", text: match, href: "tel:" + match.slice(4).replace(/[().-]/g, "") };
    case "tel": {
      const digits = match.replace(/[^0-9]/g, "");
      if (digits.length < 8 || digits.length > 15) return null;
      return { kind: "tel", text: match, href: "tel:+" + digits };
    }
    case "bare": {
      const text = trimLink(match);
      const href = "https://" + text;
      return isOpenable(href) ? { kind: "url", text, href } : null;
    }
  }
  return null;
}

// Replaces each detected link's text by U+E000 n U+E001 (n: its index in `links`) and appends
// the link; what trimming removed stays as plain text.
export function findLinks(text, links) {
  let out = "";
  let at = 0;
  for (const m of text.matchAll(SCAN)) {
    const kind = Object.keys(m.groups).find((k) => m.groups[k] !== undefined);
    const link = accept(kind, m[0]);
    if (!link) continue;
    out += text.slice(at, m.index) + PH_OPEN + links.length + PH_CLOSE;
    links.push(link);
    at = m.index + link.text.length;
  }
  return out + text.slice(at);
}

export function linkTip(link) {
  if (link.kind === "url") {
    try {
      const host = new URL(link.href).hostname;
      if (host.split(".").some((l) => l.startsWith("xn--"))) return `${link.href} (${host})`;
    } catch {
      // An accepted link always parses.
    }
    return link.href;
  }
  return link.href.replace(/^(?:mailto:|tel:)/, "");
}

export function linkMarkup(link) {
  const cls = link.kind === "int" ? "int" : "ext " + link.kind;
  return `<a href="${escapeHtml(link.href)}" class="${cls}" data-tip="${escapeHtml(linkTip(link))}" draggable="false">${escapeHtml(link.text)}</a>`;
}
