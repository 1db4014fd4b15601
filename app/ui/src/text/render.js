// A message text as safe markup: everything is escaped before the few elements of our own
// (code, bold, italic, mentions, links) are put in.
import { escapeHtml } from "./escape.js";
import { findLinks, linkMarkup } from "./links.js";

const GROUP_WORDS = ["channel", "canal", "todos", "all"];

const reEscape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function mentionClass(p, myId) {
  if (p.id === myId) return "mention me";
  return p.role === "ia" ? "mention ai" : "mention";
}

function plain(text, persons, myId, allWord) {
  const links = [];
  let html = escapeHtml(findLinks(text, links));
  html = html.replace(/\*\*([^*\n]+)\*\*/g, "<b>$1</b>");
  html = html.replace(/(^|[\s(])_([^_\n]+)_(?=$|[\s).,;:!?])/g, "$1<i>$2</i>");
  // Most messages mention nobody: a long conversation opens without building a pattern per
  // person for each of them.
  if (html.includes("@")) {
    const sorted = [...(persons ?? [])].filter((p) => p?.name).sort((a, b) => b.name.length - a.name.length);
    for (const p of sorted) {
      const name = escapeHtml(p.name);
      const re = new RegExp(`(^|[\\s(])@${reEscape(name)}(?![\\p{L}\\p{M}\\p{N}])`, "gu");
      html = html.replace(re, (_, pre) => `${pre}<span class="${mentionClass(p, myId)}">@${name}</span>`);
    }
    const words = [...new Set([allWord, ...GROUP_WORDS].filter(Boolean).map(escapeHtml))].map(reEscape).join("|");
    html = html.replace(new RegExp(`(^|[\\s(])@(${words})(?![\\p{L}\\p{M}\\p{N}])`, "gu"), '$1<span class="mention me">@$2</span>');
  }
  return html.replace(/\uE000(\d+)\uE001/g, (_, n) => (links[Number(n)] ? linkMarkup(links[Number(n)]) : ""));
}

export function renderText(text, persons, myId, allWord = "channel") {
  const clean = String(text ?? "").replace(/[\uE000\uE001]/g, "");
  const parts = /```[\s\S]*?```|`[^`\n]+`/g;
  let out = "";
  let at = 0;
  for (const m of clean.matchAll(parts)) {
    out += plain(clean.slice(at, m.index), persons, myId, allWord);
    const piece = m[0];
    if (piece.startsWith("```")) {
      if (piece.length >= 6) out += `<pre class="code">${escapeHtml(piece.slice(3, -3).replace(/^\r?\n/, ""))}</pre>`;
      else out += plain(piece, persons, myId, allWord);
    } else {
      out += `<code>${escapeHtml(piece.slice(1, -1))}</code>`;
    }
    at = m.index + piece.length;
  }
  return out + plain(clean.slice(at), persons, myId, allWord);
}
