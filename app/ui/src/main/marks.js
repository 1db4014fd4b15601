// A company's mark (up to two characters) and colour, shared by the rail's tabs and the
// sidebar's header.
export const COMPANY_COLORS = ["#0E7C86", "#5B5FC7", "#C239B3", "#CA5010", "#498205", "#0078D4", "#8764B8", "#B4009E"];

export function companyMark(name) {
  const words = String(name ?? "").trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  const lead = /^(\p{N})\p{N}*(\p{L})/u.exec(words[0]);
  let mark;
  if (lead) mark = lead[1] + lead[2];
  else if (words.length === 1) mark = [...words[0]][0];
  else mark = [...words[0]][0] + [...words[1]][0];
  return mark.toUpperCase();
}

export function companyColor(id) {
  let h = 0;
  for (const ch of String(id ?? "")) h = (Math.imul(h, 31) + ch.codePointAt(0)) >>> 0;
  return COMPANY_COLORS[h % 8];
}
