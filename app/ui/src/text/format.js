// Times, dates, sizes, initials and file kinds for display. Dates and times follow the
// interface language through Intl.
import { translate, uiLanguage } from "../i18n.svelte.js";

const DAY = 86400000;

function startOfToday(now = Date.now()) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function formatTime(ms) {
  return new Intl.DateTimeFormat(uiLanguage.code, { hour: "2-digit", minute: "2-digit" }).format(ms);
}

export function formatDay(ms) {
  const today = startOfToday();
  if (ms >= today) return translate("day_today", "Today");
  if (ms >= today - DAY) return translate("day_yesterday", "Yesterday");
  const sameYear = new Date(ms).getFullYear() === new Date().getFullYear();
  return new Intl.DateTimeFormat(uiLanguage.code, {
    weekday: "long", day: "numeric", month: "long", ...(sameYear ? {} : { year: "numeric" }),
  }).format(ms);
}

// Today's times alone; a later day (an expiry) carries its date, and its year when not this
// year's, so that a code valid for a week never reads as ending today.
export function formatWhen(ms) {
  const today = startOfToday();
  const tomorrow = startOfToday(today + DAY + DAY / 2);
  if (ms >= today && ms < tomorrow) return formatTime(ms);
  if (ms < today && ms >= today - DAY) return translate("day_yesterday", "Yesterday") + " " + formatTime(ms);
  const sameYear = new Date(ms).getFullYear() === new Date(today).getFullYear();
  const later = ms >= tomorrow && !sameYear ? { year: "numeric" } : {};
  const day = new Intl.DateTimeFormat(uiLanguage.code, { day: "numeric", month: "short", ...later }).format(ms);
  return day + " " + formatTime(ms);
}

export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

export const AVATAR_COLORS = [
  "#1164CC", "#C2410C", "#0E7C86", "#7C3AED", "#B91C1C", "#15803D",
  "#A16207", "#BE185D", "#4338CA", "#0369A1", "#9333EA", "#475569",
];

export const avatarColor = (color) => AVATAR_COLORS[(((Number(color) || 0) % 12) + 12) % 12];

export function initials(name) {
  const words = String(name ?? "")
    .trim()
    .split(/\s+/)
    .map((w) => w.replace(/[^\p{L}\p{N}]/gu, ""))
    .filter(Boolean);
  if (words.length === 0) return "?";
  if (words.length === 1) return [...words[0]].slice(0, 2).join("").toUpperCase();
  return ([...words[0]][0] + [...words.at(-1)][0]).toUpperCase();
}

export const FILE_KIND_COLORS = { IMG: "#7C3AED", PDF: "#C42B1C", XLS: "#107C41", DOC: "#185ABD", ZIP: "#8A5A00" };
export const fileKindColor = (kind) => FILE_KIND_COLORS[kind] ?? "#636A74";

const KINDS = {
  pdf: "PDF", xls: "XLS", xlsx: "XLS", csv: "XLS", ods: "XLS",
  doc: "DOC", docx: "DOC", odt: "DOC", rtf: "DOC", zip: "ZIP", "7z": "ZIP", rar: "ZIP", gz: "ZIP",
};

export function fileKind(file) {
  if (String(file?.mime ?? "").startsWith("image/")) return "IMG";
  const name = String(file?.name ?? "");
  const ext = name.slice(name.lastIndexOf(".") + 1).toLowerCase();
  if (Object.hasOwn(KINDS, ext)) return KINDS[ext];
  return ext ? [...ext].slice(0, 4).join("").toUpperCase() : "FILE";
}
