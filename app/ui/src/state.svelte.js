// The front-end's one global state, `app`, and the operations that fill and change it.
// Every field holds a value replaced whole: lists and records from the back end arrive
// frozen, so the reactive layer tracks each as one value.
import { api, errText, invoke, setSpace, withTimeout, TimeoutError } from "./api.js";
import { setLanguage, translate } from "./i18n.svelte.js";
import { listen, onFocusChanged } from "./shell/core.js";

const freeze = (v) => (v && typeof v === "object" ? Object.freeze(v) : v);

class AppState {
  boot = $state.raw(null);
  space = $state.raw("");
  spaces = $state.raw(freeze([]));
  joinLink = $state.raw("");
  snap = $state.raw(null);
  avatars = $state.raw(freeze({}));
  avatarsOk = $state.raw(false);
  avatarFor = $state.raw("");
  avatarBack = $state.raw("");
  update = $state.raw(freeze({ state: "idle" }));
  updateLater = $state.raw("");
  current = $state.raw("");
  msgs = $state.raw(freeze([]));
  hasOlder = $state.raw(false);
  readAtOpen = $state.raw(0);
  side = $state.raw("");
  threadRoot = $state.raw("");
  thread = $state.raw(freeze([]));
  view = $state.raw("chat");
  dialog = $state.raw("");
  typing = $state.raw(freeze({}));
  activity = $state.raw(freeze([]));
  image = $state.raw(null);
  toast = $state.raw("");
  highlight = $state.raw("");
  editing = $state.raw(null);
  nearby = $state.raw(freeze([]));
  focused = $state.raw(true);
  confirm = $state.raw(null);
  personFix = $state.raw("");
  aiAvatar = $state.raw(null);
  welcomeStep = $state.raw(0);
  companiesSeq = $state.raw(0);
  ctx = $state.raw(null);
  prompt = $state.raw(null);
  replyTo = $state.raw(null);
  drag = $state.raw(null);
  dropped = $state.raw(null);
  picker = $state.raw(null);
  pickerDrag = $state.raw(false);
  pickerDrop = $state.raw(null);
}

export const app = new AppState();

// The field names, for the test mode's read-only view of `app`.
export const APP_FIELDS = Object.freeze([
  "boot", "space", "spaces", "joinLink", "snap", "avatars", "avatarsOk", "avatarFor", "avatarBack",
  "update", "updateLater", "current", "msgs", "hasOlder", "readAtOpen", "side", "threadRoot",
  "thread", "view", "dialog", "typing", "activity", "image", "toast", "highlight", "editing",
  "nearby", "focused", "confirm", "personFix", "aiAvatar", "welcomeStep", "companiesSeq", "ctx",
  "prompt", "replyTo", "drag", "dropped", "picker", "pickerDrag", "pickerDrop",
]);

export const PAGE = 80;
export const SWITCH_LIMIT_MS = 10000;
export const UPDATE_EVERY_MS = 1800000;

// The maker's desktop applications, in the order the suite strip shows them.
export const APPS = Object.freeze(
  [
    ["vokra", "Vokra", "magenta", "chat", "com.zelmar.vokra.desktop", "vokra"],
    ["note", "Pendra", "jade", "note", "pendra.desktop", "pendra"],
    ["mail", "Carta", "azul", "mail", "carta.desktop", "carta"],
    ["calendar", "Ciclo", "coral", "calendar", "ciclo.desktop", "ciclo"],
    ["tasks", "Tarea", "indigo", "todo", "tarea.desktop", "tarea"],
    ["files", "Arca", "ambar", "folder", "arca.desktop", "arca"],
    ["sheets", "Tabla", "petroleo", "table", "tabla.desktop", "tabla"],
    ["docs", "Folio", "cielo", "page", "folio.desktop", "folio"],
    ["photos", "Lumen", "coral", "image", "lumen.desktop", "lumen"],
    ["meet", "Sala", "jade", "video", "sala.desktop", "sala"],
    ["terminal", "Consola", "indigo", "terminal", "consola.desktop", null],
    ["browser", "Vela", "cielo", "globe", "vela.desktop", "vela"],
    ["passwords", "Llave", "ambar", "key", "llave.desktop", "llave"],
    ["notes_quick", "Nota", "petroleo", "pen", "nota.desktop", "nota"],
    ["music", "Onda", "magenta", "wave", "onda.desktop", "onda"],
    ["focus", "Calma", "jade", "lotus", "calma.desktop", null],
    ["settings", "Panel", "azul", "settings", "panel.desktop", null],
  ].map(([id, name, accent, glyph, desktopId, scheme]) => Object.freeze({ id, name, accent, glyph, desktopId, scheme })),
);

class Suite {
  apps = $state.raw(freeze(["vokra"]));
}
export const suite = new Suite();

// Hooks of later parts (the call client's reload of open calls).
export const hooks = { reloadCalls: () => {} };

let pageSeq = 0;
let lastUpdateCheck = Date.now();
const timers = { snap: 0, msgs: 0, spaces: 0, read: 0, toast: 0, highlight: 0 };

function later(name, ms, fn) {
  clearTimeout(timers[name]);
  timers[name] = setTimeout(fn, ms);
}

const logError = (what) => (e) => console.error(what, e);

// ---- reading the snapshot -------------------------------------------------------------------

export const person = (id) => app.snap?.persons?.find((p) => p.id === id);
export const personName = (id) => person(id)?.name ?? "—";
export const myId = () => app.snap?.me?.person?.id ?? "";
export const isAdmin = () => app.snap?.me?.person?.role === "admin";
export const hasDevice = (p) => (app.snap?.devices ?? []).some((d) => d.person === p && !d.revoked);
export const livePersons = () => (app.snap?.persons ?? []).filter((p) => p.active && hasDevice(p.id));

export function normName(text) {
  return String(text ?? "")
    .normalize("NFD")
    .replace(/\p{M}/gu, "")
    .trim()
    .toLowerCase();
}

export function sameName(a, b) {
  const x = normName(a);
  const y = normName(b);
  if (!x || !y) return false;
  if (x === y) return true;
  const [short, long] = y.length < x.length ? [y, x] : [x, y];
  if (/\s/.test(short) || [...short].length < 3) return false;
  return long.split(/\s+/)[0] === short;
}

export function twinOf(id) {
  const p = person(id);
  if (!p || p.role === "ia") return undefined;
  return livePersons().find((o) => o.id !== id && o.role !== "ia" && sameName(o.name, p.name));
}

export const aiPerson = () => (app.snap?.persons ?? []).find((p) => p.active && p.role === "ia");
export const aiName = () => aiPerson()?.name ?? "M3gan";
export const canRenameAi = () => isAdmin() && app.snap?.rename_ai === true && aiPerson() !== undefined;

export function mentionPersons() {
  const persons = [...(app.snap?.persons ?? [])];
  const names = new Set(persons.map((p) => String(p.name).toLowerCase()));
  for (const [id, former] of Object.entries(app.snap?.former ?? {})) {
    const p = person(id);
    if (!p) continue;
    for (const name of former ?? []) {
      if (names.has(String(name).toLowerCase())) continue;
      names.add(String(name).toLowerCase());
      persons.push({ ...p, name });
    }
  }
  return persons;
}

export const channel = (id = app.current) => app.snap?.channels?.find((c) => c.id === id);

export function channelTitle(c) {
  if (!c) return "";
  return c.kind === "dm" ? personName(c.dm_with) : c.name;
}

export function members(c) {
  if (!c) return [];
  const live = livePersons();
  let list = c.kind === "public" ? live.filter((p) => p.role !== "ia") : live.filter((p) => (c.members ?? []).includes(p.id));
  if (c.ai_mode === "all") {
    for (const p of live) if (p.role === "ia" && !list.includes(p)) list = [...list, p];
  } else {
    list = list.filter((p) => p.role !== "ia");
  }
  return list;
}

// ---- small overlays -------------------------------------------------------------------------

export function toast(text) {
  app.toast = text;
  later("toast", 3800, () => (app.toast = ""));
}

export function ask(text, ok, run, check, checked = false, calm = false) {
  app.confirm = freeze({ text, ok, run, check, checked, calm });
}

// Opens a dialog by its registry name; `personfix` takes the person to fix.
export function openDialog(name, personFix = "") {
  if (personFix) app.personFix = personFix;
  app.dialog = name;
}

export function openCtx(event, items) {
  event?.preventDefault?.();
  event?.stopPropagation?.();
  const kept = [];
  for (const item of items ?? []) {
    if (item?.sep && (kept.length === 0 || kept[kept.length - 1].sep)) continue;
    kept.push(item);
  }
  if (kept.length > 0) app.ctx = freeze({ x: event?.clientX ?? 0, y: event?.clientY ?? 0, items: freeze(kept) });
}

export function pickImage(mode) {
  return new Promise((resolve) => {
    app.picker = freeze({
      mode,
      done: (result) => {
        app.picker = null;
        resolve(result);
      },
    });
  });
}

export function editAvatar(p) {
  app.avatarBack = app.dialog;
  app.avatarFor = p ?? "";
  app.dialog = "avatar";
}

// ---- settings -------------------------------------------------------------------------------

export function applyTheme(settings) {
  const theme = settings?.theme;
  if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
}

// Every set_settings waits for the one before: invocations may complete in any order, and an
// older object arriving last would overwrite the newer one on disk.
let settingsQueue = Promise.resolve();
export function sendSettings(s) {
  const sent = settingsQueue.then(() => api.setSettings(s));
  settingsQueue = sent.catch(() => {});
  return sent;
}

function setBootSettings(settings) {
  app.boot = freeze({ ...app.boot, settings: freeze(settings) });
}

export function saveSettings(settings) {
  if (!app.boot) return Promise.resolve();
  setBootSettings({ ...settings });
  applyTheme(settings);
  if (settings.language) setLanguage(settings.language);
  return sendSettings(app.boot.settings);
}

export const aiNoticeSeen = () => (app.boot?.settings?.ai_notice_spaces ?? []).includes(app.space);

export function markAiNotice() {
  if (!app.boot || aiNoticeSeen()) return;
  const s = app.boot.settings ?? {};
  setBootSettings({ ...s, ai_notice_seen: true, ai_notice_spaces: freeze([...(s.ai_notice_spaces ?? []), app.space]) });
  sendSettings(app.boot.settings).catch(logError("ajustes:"));
}

// ---- loads ----------------------------------------------------------------------------------

export async function refreshSnap() {
  const space = app.space;
  try {
    const snap = await api.snapshot();
    if (app.space === space) app.snap = freeze(snap);
  } catch (e) {
    console.error("snapshot:", e);
  }
}

export async function refreshAvatars() {
  const space = app.space;
  try {
    const r = await api.avatars();
    if (app.space !== space) return;
    app.avatars = freeze(r?.items ?? {});
    app.avatarsOk = r?.ok === true;
  } catch (e) {
    console.error("avatars:", e);
  }
}

export async function refreshSpaces() {
  try {
    app.spaces = freeze(await api.spaces());
  } catch (e) {
    console.error("spaces:", e);
  }
}

export const spacesSoon = () => later("spaces", 120, refreshSpaces);
const snapSoon = () => later("snap", 80, refreshSnap);
const msgsSoon = () =>
  later("msgs", 60, () => {
    refreshMsgs(true);
    if (app.side === "thread") refreshThread();
  });

export async function refreshMsgs(keep = false) {
  if (!app.current) return;
  const seq = ++pageSeq;
  const n = keep ? Math.max(PAGE, app.msgs.length) : PAGE;
  try {
    const page = await api.messages(app.current, null, n);
    if (seq !== pageSeq) return;
    app.msgs = freeze(page ?? []);
    app.hasOlder = (page?.length ?? 0) >= n;
  } catch (e) {
    console.error("messages:", e);
  }
}

export async function loadOlder() {
  if (!app.current || !app.hasOlder || app.msgs.length === 0) return false;
  const first = app.msgs.find((m) => m.ord != null);
  if (!first) return false;
  const conv = app.current;
  const page = await api.messages(conv, first.ord, PAGE);
  if (app.current !== conv) return false;
  app.hasOlder = (page?.length ?? 0) >= PAGE;
  app.msgs = freeze([...(page ?? []), ...app.msgs]);
  return (page?.length ?? 0) > 0;
}

export async function refreshThread() {
  if (!app.threadRoot) return;
  const root = app.threadRoot;
  try {
    const t = await api.thread(root);
    if (app.threadRoot === root) app.thread = freeze(t ?? []);
  } catch (e) {
    console.error("thread:", e);
  }
}

export async function openThread(root) {
  app.threadRoot = root;
  app.side = "thread";
  await refreshThread();
}

export function markReadSoon() {
  later("read", 600, () => {
    if (app.current && app.focused && app.view === "chat") api.markRead(app.current).catch(() => {});
  });
}

export async function openChannel(id, options = {}) {
  app.view = "chat";
  if (id !== app.current) {
    app.current = id;
    app.msgs = freeze([]);
    app.editing = null;
    app.replyTo = null;
    if (app.side === "thread") app.side = "";
  }
  app.readAtOpen = channel(id)?.last_read ?? 0;
  // The list first: telling the back end which conversation is open may rewrite the settings
  // file, and the list would wait for that. Only the conversation still open is told.
  await refreshMsgs();
  if (app.current === id) api.setActive(id).catch(() => {});
  if (options.highlight) {
    const has = () => app.msgs.some((m) => m.id === options.highlight);
    for (let i = 0; i < 20 && !has() && app.hasOlder; i++) {
      if (!(await loadOlder().catch(() => false))) break;
    }
    app.highlight = options.highlight;
    later("highlight", 2600, () => (app.highlight = ""));
  }
  if (options.thread) await openThread(options.thread);
  markReadSoon();
}

export async function openDefault() {
  const chans = app.snap?.channels ?? [];
  const last = app.boot?.settings?.last_channels?.[app.space];
  const c = chans.find((x) => x.id === last) ?? chans.find((x) => x.name === "general") ?? chans[0];
  if (!c) return false;
  await openChannel(c.id);
  return true;
}

export async function switchSpace(id) {
  if (id === app.space) return;
  try {
    await withTimeout(api.switchSpace(id), SWITCH_LIMIT_MS);
  } catch (e) {
    toast(e instanceof TimeoutError
      ? translate("switch_slow", "The company could not be opened. Try again or open Vokra again.")
      : errText(e));
    throw e;
  }
  pageSeq++;
  app.space = id;
  setSpace(id);
  Object.assign(app, {
    snap: null, avatars: freeze({}), avatarsOk: false, current: "", msgs: freeze([]), hasOlder: false,
    side: "", threadRoot: "", thread: freeze([]), view: "chat", dialog: "", typing: freeze({}),
    activity: freeze([]), image: null, highlight: "", editing: null, replyTo: null, confirm: null, dropped: null,
  });
  hooks.reloadCalls();
  if (app.boot) {
    app.boot = freeze({ ...app.boot, space: id, settings: freeze({ ...app.boot.settings, last_space: id }) });
  }
  await refreshSnap();
  refreshAvatars();
  await openDefault();
  spacesSoon();
  if (!aiNoticeSeen()) {
    app.dialog = "aiinfo";
    markAiNotice();
  }
}

export async function refreshUpdate() {
  try {
    app.update = freeze(await api.updateState());
  } catch (e) {
    console.error("update_state:", e);
  }
}

export function checkUpdateIfStale() {
  if (app.boot?.auto_update !== true) return;
  if (Date.now() - lastUpdateCheck < UPDATE_EVERY_MS) return;
  if (!["idle", "upToDate", "failed"].includes(app.update?.state)) return;
  lastUpdateCheck = Date.now();
  api.updateCheck().then((u) => (app.update = freeze(u)), () => {});
}

export function renameAi(p, context) {
  const target = p ?? aiPerson()?.id;
  const spaceName = context?.spaceName ?? app.snap?.me?.space?.name ?? "";
  app.prompt = freeze({
    title: translate("ai_name_title", "Name of the AI"),
    label: translate("ai_name_label", "How everyone in %1$s will call it", spaceName),
    value: context?.name ?? person(target)?.name ?? aiName(),
    ok: translate("save", "Save"),
    hint: translate("ai_name_hint", "It changes at once on every computer of this company. Calling it by its previous name with @ still works."),
    run: async (name) => {
      try {
        const r = context ? await api.renameAiIn(context.space, target, name) : await api.renameAi(target, name);
        toast(translate("ai_renamed", "The AI is now called %1$s", r?.name ?? r ?? name));
        refreshSnap();
        app.companiesSeq++;
      } catch (e) {
        toast(errText(e));
      }
    },
  });
}

// ---- events ---------------------------------------------------------------------------------

function typingNotice(ch, who) {
  const until = Date.now() + 5000;
  app.typing = freeze({ ...app.typing, [ch]: freeze({ ...(app.typing[ch] ?? {}), [who]: until }) });
  setTimeout(() => {
    const entry = app.typing[ch];
    if (!entry || entry[who] === undefined || entry[who] > Date.now()) return;
    const { [who]: _, ...rest } = entry;
    app.typing = freeze({ ...app.typing, [ch]: freeze(rest) });
  }, 5200);
}

function stopTyping(ch, who) {
  const entry = app.typing[ch];
  if (!entry || entry[who] === undefined) return;
  const { [who]: _, ...rest } = entry;
  app.typing = freeze({ ...app.typing, [ch]: freeze(rest) });
}

export function onVokraEvent(p) {
  if (!p || typeof p !== "object") return;
  if (p.space && p.space !== app.space) {
    if (["message", "channels", "connection", "directory"].includes(p.type)) spacesSoon();
    return;
  }
  if (["message", "channels", "connection"].includes(p.type)) spacesSoon();
  switch (p.type) {
    case "message":
      snapSoon();
      if (p.channel === app.current) {
        msgsSoon();
        markReadSoon();
      }
      if (app.view === "activity") {
        const space = app.space;
        api.activity().then((a) => app.space === space && (app.activity = freeze(a)), logError("activity:"));
      }
      stopTyping(p.channel, p.person);
      break;
    case "changed":
    case "call":
      if (p.channel === app.current) msgsSoon();
      if (p.type === "call") hooks.reloadCalls();
      break;
    case "receipts":
      if (app.current) msgsSoon();
      break;
    case "channels":
    case "directory":
    case "presence":
      snapSoon();
      break;
    case "connection":
      snapSoon();
      refreshAvatars();
      break;
    case "avatars":
      refreshAvatars();
      break;
    case "typing":
      typingNotice(p.channel, p.person);
      break;
    case "nearby":
      api.nearby().then((n) => (app.nearby = freeze(n ?? [])), logError("nearby:"));
      break;
  }
}

export async function startEvents() {
  refreshAvatars();
  refreshUpdate();
  await listen("update", () => refreshUpdate());
  await listen("vokra", ({ payload }) => onVokraEvent(payload));
  await onFocusChanged((focused) => {
    app.focused = focused;
    if (focused) {
      markReadSoon();
      checkUpdateIfStale();
    }
  });
}

// ---- the suite ------------------------------------------------------------------------------

const appIndex = (id) => {
  const i = APPS.findIndex((a) => a.id === id);
  return i < 0 ? 99 : i;
};

export async function refreshApps() {
  let ids;
  try {
    ids = [...((await invoke("link_apps")) ?? [])].sort((a, b) => appIndex(a) - appIndex(b));
  } catch {
    ids = ["vokra"];
  }
  if (ids.join(",") !== suite.apps.join(",")) suite.apps = freeze(ids);
}

export async function openApp(id) {
  try {
    await invoke("link_open", { app: id });
  } catch {
    const name = APPS.find((a) => a.id === id)?.name ?? id;
    toast(translate("zelmar_open_failed", "Couldn’t open %1$s", name));
    refreshApps();
  }
}

// ---- start-up -------------------------------------------------------------------------------

// The boot sequence's first half, up to the point the window can be shown.
export async function bootApp() {
  const boot = await api.boot();
  app.boot = freeze({ ...boot, settings: freeze({ ...(boot?.settings ?? {}) }) });
  app.space = boot?.space ?? "";
  setSpace(app.space);
  document.documentElement.dataset.os = boot?.os === "windows" ? "windows" : "linux";
  setLanguage(app.boot.settings.language || boot?.lang);
  applyTheme(app.boot.settings);
  await startEvents();
  if (boot?.joined) {
    await refreshSpaces();
    await refreshSnap();
    await openDefault();
  }
}
