// The composer's rules that need no page: mention queries, suggestions and extraction, the
// upload chunk plan and the names of pasted pictures.
export const CHUNK = 4194304;
export const MAX_FILE = 536870912;
// Pasted files above this go through the staged upload: inline data travels inside one request.
export const INLINE_MAX = 4194304;
export const MAX_SUGGESTIONS = 8;
export const GROUP_WORDS = ["channel", "canal", "todos"];

const reEscape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// The open "@" query before the caret: {start, q}, or null.
export function mentionQuery(before) {
  const m = /(^|\s)@([\p{L}\p{M}\p{N}_.-]*)$/u.exec(before);
  if (!m) return null;
  return { start: m.index + m[1].length, q: m[2] };
}

// Members other than me whose name holds the query; the everyone entry last, never in a direct
// conversation; at most eight.
export function suggestions(q, memberList, me, isDm, allWord) {
  const ql = q.toLowerCase();
  const out = memberList.filter((p) => p.id !== me && String(p.name).toLowerCase().includes(ql));
  if (!isDm && allWord.toLowerCase().startsWith(ql)) out.push({ id: "@channel", name: allWord });
  return out.slice(0, MAX_SUGGESTIONS);
}

// The ids a text mentions: names case-sensitive, the everyone words in any case.
export function mentionsOf(text, persons, allWord) {
  const ids = [];
  for (const p of persons ?? []) {
    if (!p?.name || ids.includes(p.id)) continue;
    if (new RegExp(`(^|\\s)@${reEscape(p.name)}(?![\\p{L}\\p{N}])`, "u").test(text)) ids.push(p.id);
  }
  const words = [...new Set([allWord, ...GROUP_WORDS].filter(Boolean))].map(reEscape).join("|");
  if (new RegExp(`(^|\\s)@(${words})(?![\\p{L}\\p{N}])`, "iu").test(text)) ids.push("@channel");
  return ids;
}

// The chunks of a file of `size` bytes and the chip's percentage after each; an empty file is
// one empty chunk.
export function chunkPlan(size) {
  const plan = [];
  let offset = 0;
  do {
    const len = Math.min(CHUNK, size - offset);
    plan.push({ offset, len, pct: Math.min(100, Math.round(((offset + len) * 100) / Math.max(size, 1))) });
    offset += CHUNK;
  } while (offset < size);
  return plan;
}

export function uploadKey() {
  const raw = globalThis.crypto?.randomUUID?.() ?? String(Math.random()).replace(/\D/g, "");
  return raw.replace(/[^A-Za-z0-9-]/g, "");
}

// The name a pasted file is sent under: nameless files and the clipboard's "image.png" get the
// time-stamped pattern.
export function pastedName(file, now, prefix) {
  if (file?.name && file.name !== "image.png") return file.name;
  const stamp = new Date(now).toISOString().slice(0, 19).replace(/[:T]/g, "-");
  let ext = String(file?.type ?? "").split("/")[1] ?? "";
  ext = ext.split(/[;+]/)[0];
  if (ext === "jpeg") ext = "jpg";
  return `${prefix}-${stamp}.${ext || "png"}`;
}
