// What the search palette shows of the back-end's results.

// The snippet as parts {text, mark}: only a well-formed "<mark>…</mark>" pair with no marker
// inside becomes a marked part; every other character, stray or nested markers included, stays
// text. The snippet carries other members' words, so it is never parsed as markup.
const OPEN = "<mark>";
const CLOSE = "</mark>";

export function splitSnippet(snippet) {
  const s = String(snippet ?? "");
  const parts = [];
  let text = "";
  let pos = 0;
  while (pos < s.length) {
    const open = s.indexOf(OPEN, pos);
    if (open < 0) break;
    const close = s.indexOf(CLOSE, open + OPEN.length);
    if (close < 0) break;
    const inner = s.slice(open + OPEN.length, close);
    if (inner.includes(OPEN)) {
      // Nested: this opening is text; the inner pair may still mark.
      const next = open + OPEN.length + inner.indexOf(OPEN);
      text += s.slice(pos, next);
      pos = next;
      continue;
    }
    text += s.slice(pos, open);
    if (text) parts.push({ text, mark: false });
    text = "";
    if (inner) parts.push({ text: inner, mark: true });
    pos = close + CLOSE.length;
  }
  text += s.slice(pos);
  if (text) parts.push({ text, mark: false });
  return parts;
}

// The files of the result messages whose lower-cased name holds the first word of the query.
export function fileResults(results, query) {
  const word = String(query ?? "").trim().toLowerCase().split(/\s+/)[0] ?? "";
  if (!word) return [];
  const out = [];
  for (const m of results ?? []) {
    for (const f of m.files ?? []) if (String(f.name ?? "").toLowerCase().includes(word)) out.push({ file: f, msg: m });
  }
  return out;
}

// The selection after an arrow key: moves by one, clamped to the list.
export const stepSelection = (at, step, length) => (length === 0 ? 0 : Math.max(0, Math.min(length - 1, at + step)));
