// The interface icons: outlines on a 20-unit box, stroked in the current colour; `spark` and the
// delivery ticks are drawn apart.
const P = {
  hash: '<path d="M7 3 5.5 17M14.5 3 13 17M3.5 7.5h14M2.5 12.5h14"/>',
  lock: '<rect x="4" y="9" width="12" height="8.5" rx="2"/><path d="M6.5 9V6.5a3.5 3.5 0 0 1 7 0V9"/>',
  at: '<circle cx="10" cy="10" r="3.2"/><path d="M13.2 10v1.3a2.3 2.3 0 0 0 4.6 0V10a7.8 7.8 0 1 0-3.1 6.2"/>',
  clip: '<path d="m15.5 9.5-6 6a3.9 3.9 0 0 1-5.5-5.5l6.5-6.5a2.6 2.6 0 0 1 3.7 3.7l-6.4 6.4a1.3 1.3 0 0 1-1.9-1.9l5.6-5.6"/>',
  send: '<path d="M3 10 17 3.5 12.5 17l-2.7-5.8z"/><path d="M9.8 11.2 17 3.5"/>',
  smile: '<circle cx="10" cy="10" r="7.5"/><path d="M7 12a3.6 3.6 0 0 0 6 0"/><path d="M7.5 8h.01M12.5 8h.01"/>',
  image: '<rect x="2.5" y="3.5" width="15" height="13" rx="2"/><circle cx="7" cy="8" r="1.5"/><path d="m3 15 4.5-4.5 3 3 2.5-2.5 4.5 4.5"/>',
  file: '<path d="M5 2.5h6.5L15.5 6.5V17a.5.5 0 0 1-.5.5H5a.5.5 0 0 1-.5-.5V3a.5.5 0 0 1 .5-.5z"/><path d="M11.5 2.5v4h4"/>',
  search: '<circle cx="8.5" cy="8.5" r="5.5"/><path d="m12.5 12.5 5 5"/>',
  bell: '<path d="M5 13.5V9a5 5 0 0 1 10 0v4.5l1.5 2h-13z"/><path d="M8 17.5a2 2 0 0 0 4 0"/>',
  settings: '<circle cx="10" cy="10" r="2.6"/><path d="M10 2.5v2M10 15.5v2M2.5 10h2M15.5 10h2M4.7 4.7l1.4 1.4M13.9 13.9l1.4 1.4M4.7 15.3l1.4-1.4M13.9 6.1l1.4-1.4"/>',
  chat: '<path d="M3 5a2 2 0 0 1 2-2h10a2 2 0 0 1 2 2v7a2 2 0 0 1-2 2H8l-4 3.5V14H5a2 2 0 0 1-2-2z"/>',
  chats: '<path d="M2.5 4.5a2 2 0 0 1 2-2h7a2 2 0 0 1 2 2v4.5a2 2 0 0 1-2 2H7L4 13.5v-2.5a2 2 0 0 1-1.5-2z"/><path d="M15.5 7.5a2 2 0 0 1 2 2v4.5a2 2 0 0 1-1.5 2v2.5l-3-2.5H9.5a2 2 0 0 1-2-2"/>',
  people: '<circle cx="7.5" cy="7" r="3"/><path d="M2 17a5.5 5.5 0 0 1 11 0"/><circle cx="14" cy="7.5" r="2.3"/><path d="M14.5 12.2a4.5 4.5 0 0 1 4 4.8"/>',
  person_add: '<circle cx="8" cy="7" r="3.2"/><path d="M2.5 17a5.5 5.5 0 0 1 9.5-3.8"/><path d="M15.5 11.5v6M12.5 14.5h6"/>',
  plus: '<path d="M10 4v12M4 10h12"/>',
  chev_d: '<path d="m5 7.5 5 5 5-5"/>',
  chev_u: '<path d="m5 12.5 5-5 5 5"/>',
  chev_r: '<path d="m7.5 5 5 5-5 5"/>',
  close: '<path d="m5 5 10 10M15 5 5 15"/>',
  check: '<path d="m4 10.5 4 4 8-9"/>',
  clock: '<circle cx="10" cy="10" r="7.5"/><path d="M10 5.5V10l3 2"/>',
  more: '<path d="M4.5 10h.01M10 10h.01M15.5 10h.01" stroke-width="2.4"/>',
  reply: '<path d="M8 5 3 10l5 5"/><path d="M3.5 10H12a5 5 0 0 1 5 5v1"/>',
  thread: '<path d="M3 4.5a1.5 1.5 0 0 1 1.5-1.5h8A1.5 1.5 0 0 1 14 4.5v5a1.5 1.5 0 0 1-1.5 1.5H7l-3 2.5z"/><path d="M17 8v7.5l-2.5-2H9"/>',
  edit: '<path d="M12.5 3.5 16.5 7.5 7 17H3v-4z"/><path d="m10.5 5.5 4 4"/>',
  copy: '<rect x="7" y="7" width="10" height="10" rx="1.5"/><path d="M13 7V4.5A1.5 1.5 0 0 0 11.5 3h-7A1.5 1.5 0 0 0 3 4.5v7A1.5 1.5 0 0 0 4.5 13H7"/>',
  info: '<circle cx="10" cy="10" r="7.5"/><path d="M10 9v5M10 6.2h.01"/>',
  warn: '<path d="M10 3 18 17H2z"/><path d="M10 8.5v3.5M10 14.5h.01"/>',
  download: '<path d="M10 3v10M5.5 8.5 10 13l4.5-4.5M3.5 17h13"/>',
  open: '<path d="M11 3.5h5.5V9M16.5 3.5 9 11"/><path d="M14.5 12v3.5a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1H8"/>',
  activity: '<path d="M2.5 10h3.5l2-5.5 4 11 2-5.5h3.5"/>',
  minimize: '<path d="M5 10h10"/>',
  maximize: '<rect x="5" y="5" width="10" height="10" rx="1"/>',
  handset: '<path d="M6.5 3 8.5 7 7 8.5a9 9 0 0 0 4.5 4.5L13 11.5l4 2-1 3a1.5 1.5 0 0 1-1.5 1A13 13 0 0 1 2.5 5.5 1.5 1.5 0 0 1 3.5 4z"/>',
  cam: '<rect x="2.5" y="5" width="10.5" height="10" rx="2"/><path d="m13 9 4.5-2.5v7L13 11"/>',
  screen: '<rect x="2.5" y="3.5" width="15" height="10" rx="1.5"/><path d="M7 17h6M10 13.5V17"/>',
  arrow_l: '<path d="M16 10H4M9 5l-5 5 5 5"/>',
  globe: '<circle cx="10" cy="10" r="7.5"/><path d="M2.5 10h15M10 2.5c2.2 2.2 2.2 12.8 0 15M10 2.5c-2.2 2.2-2.2 12.8 0 15"/>',
  pin: '<path d="M12 2.5 17.5 8l-3 1-3.5 3.5.5 3.5-1.5 1.5-7-7 1.5-1.5 3.5.5L11.5 5.5z"/><path d="m6.5 13.5-4 4"/>',
  bookmark: '<path d="M5.5 3h9v14.5L10 14l-4.5 3.5z"/>',
};

const SPECIAL = {
  spark: '<path fill="currentColor" stroke="none" d="M8 2.5 9.6 7.4 14.5 9 9.6 10.6 8 15.5 6.4 10.6 1.5 9 6.4 7.4z"/><path fill="currentColor" stroke="none" d="m15 12 .8 2.2 2.2.8-2.2.8L15 18l-.8-2.2L12 15l2.2-.8z"/>',
  tick1: '<path d="m4 10.5 3.5 3.5 8-8.5"/>',
  tick2: '<path d="m1.5 10.5 3.5 3.5 8-8.5"/><path d="m9.5 13.5.5.5 8-8.5"/>',
};

export const ICON_NAMES = Object.freeze([...Object.keys(P), ...Object.keys(SPECIAL)]);

export function icon(name, size = 20, cls = "") {
  const body = P[name] ?? SPECIAL[name] ?? "";
  const width = name === "tick1" || name === "tick2" ? 1.6 : 1.4;
  return `<svg class="ic${cls ? " " + cls : ""}" width="${size}" height="${size}" viewBox="0 0 20 20" fill="none" stroke="currentColor" stroke-width="${width}" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
}
