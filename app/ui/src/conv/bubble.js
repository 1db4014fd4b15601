// What a message's bubble and menu show, apart from the markup.
import { app, ask, isAdmin, myId, openCtx, openThread, personName, toast } from "../state.svelte.js";
import { api, errText, invoke } from "../api.js";
import { translate } from "../i18n.svelte.js";
import { linkOf, linkText, makeOpenLink, noteAvailable, openLink, saveToNote, selectionInside } from "../text/actions.js";

export const QUICK = ["👍", "❤️", "😂"];
export const EMOJI = ["👍", "❤️", "😂", "✅", "👀", "🙏", "🎉", "😮", "😢", "🔥", "👏", "🤔", "💯", "⏳", "👌", "🙌"];
export const QUOTE_LEN = 120;
const IMPORT_NAMES = { teams: "Teams", whatsapp: "WhatsApp", slack: "Slack", telegram: "Telegram" };

export const importName = (src) => IMPORT_NAMES[src] ?? src;
export const isPicture = (f) => String(f?.mime ?? "").startsWith("image/");

export function mentionsMe(m) {
  if (m.mine) return false;
  const list = m.mentions ?? [];
  return list.includes(myId()) || list.includes("@channel");
}

// The quoted message's line, or null when it is not loaded.
export function quoteOf(m) {
  if (!m.reply_to) return null;
  const q = app.msgs.find((x) => x.id === m.reply_to) ?? app.thread.find((x) => x.id === m.reply_to);
  if (!q) return null;
  const body = q.deleted ? translate("msg_deleted", "Message deleted") : [...String(q.text || q.files?.[0]?.name || "")].slice(0, QUOTE_LEN).join("");
  return { id: q.id, who: personName(q.person), body };
}

// The delivery mark of an own message: [icon, tooltip].
export function statusMark(m) {
  switch (m.status) {
    case "pending": return ["clock", translate("st_pending", "On this computer · will be sent when the anchor is reachable"), "st-pending"];
    case "failed": return ["info", translate("st_failed", "Could not be sent"), "st-failed"];
    case "sent": return ["tick1", translate("st_sent", "On the anchor · not delivered yet"), "st-deliv"];
    case "read": return ["tick2", translate("st_read", "Read by %1$d of %2$d", m.read_by ?? 0, m.recipients ?? 0), "st-read"];
    default: return ["tick2", translate("st_delivered", "Delivered to %1$d of %2$d", m.delivered_to ?? 0, m.recipients ?? 0), "st-deliv"];
  }
}

export async function react(m, emoji) {
  try {
    await api.react(m.id, emoji);
  } catch (e) {
    toast(errText(e));
  }
}

const log = (msg) => invoke("ui_log", { msg }).catch(() => {});

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    toast(translate("copied", "Copied"));
  } catch {
    toast(text);
  }
}

export async function saveFile(f) {
  try {
    const path = await api.saveFile(f);
    if (path) toast(translate("saved_to", "Saved in %1$s", path));
  } catch (e) {
    log("guardar: " + errText(e));
    toast(errText(e));
  }
}

export async function openFile(f) {
  toast(translate("opening", "Opening %1$s…", f.name));
  try {
    await api.openFile(f);
  } catch (e) {
    log("abrir: " + errText(e));
    toast(errText(e));
  }
}

export async function viewPicture(f) {
  log("lupa: " + f.mime + " " + f.size);
  try {
    const src = await api.imageData(f);
    app.image = Object.freeze({ src, name: f.name });
  } catch (e) {
    log("lupa: " + errText(e));
    toast(errText(e));
  }
}

// What the pointer carries while a file is dragged out: a page with three lines, 48 × 48 px,
// drawn on first use and kept (PNG as Base64).
let dragPictureData = null;
export function dragPicture() {
  if (dragPictureData !== null) return dragPictureData;
  const c = document.createElement("canvas");
  c.width = c.height = 48;
  const g = c.getContext("2d");
  g.fillStyle = "#AE2C77";
  g.beginPath();
  g.roundRect(6, 2, 36, 44, 6);
  g.fill();
  g.fillStyle = "#FFFFFF";
  g.fillRect(14, 16, 20, 3);
  g.fillRect(14, 23, 20, 3);
  g.fillRect(14, 30, 14, 3);
  dragPictureData = c.toDataURL("image/png").slice("data:image/png;base64,".length);
  return dragPictureData;
}

export const canQuote = (m, inThread) => !inThread && !m.thread;

export function deleteMessage(m) {
  ask(translate("confirm_delete", "Delete this message? Everyone will see «Message deleted»."), translate("delete", "Delete"), async () => {
    try {
      await api.del(m.id);
    } catch (e) {
      toast(errText(e));
    }
  });
}

// The message menu; `el` is the bubble, `target` what was clicked, `openEmoji` opens its list.
export function messageMenu(event, m, inThread, el, openEmoji) {
  const items = [];
  const link = linkOf(event.target);
  if (link) {
    items.push({ label: translate("link_open", "Open link"), icon: "open", run: () => openLink(link.getAttribute("href")) });
    items.push({ label: translate("link_copy", "Copy link"), icon: "copy", run: () => copyText(linkText(link)) });
    items.push({ sep: true });
  }
  if (el && selectionInside(el)) {
    const text = String(getSelection()).trim();
    items.push({ label: translate("copy_selection", "Copy selection"), icon: "copy", run: () => copyText(text) });
    items.push({ sep: true });
  }
  if (canQuote(m, inThread)) items.push({ label: translate("reply_quote", "Reply"), icon: "reply", run: () => (app.replyTo = m) });
  if (!inThread) items.push({ label: translate("reply_thread", "Reply in thread"), icon: "thread", run: () => openThread(m.id) });
  items.push({ label: translate("react", "Add reaction"), icon: "smile", run: openEmoji });
  items.push({ sep: true });
  if (m.text) items.push({ label: translate("copy_text", "Copy text"), icon: "copy", run: () => copyText(m.text) });
  items.push({ label: translate("copy_msg_link", "Copy link to the message"), icon: "copy", run: () => copyText(makeOpenLink(app.space, m.channel, m.id)) });
  if (m.files?.length) {
    items.push({ label: translate("file_save_as", "Save as…"), icon: "download", run: async () => { for (const f of m.files) await saveFile(f); } });
  }
  if (noteAvailable() && !m.deleted && (m.text || m.files?.length)) {
    items.push({ label: translate("note_save", "Save in Pendra"), icon: "bookmark", run: () => saveToNote(m) });
  }
  const ownLive = m.mine && !m.imported && !m.deleted;
  if (ownLive) items.push({ label: translate("edit", "Edit"), icon: "edit", run: () => (app.editing = m) });
  if (!m.deleted && ((m.mine && !m.imported) || isAdmin())) {
    items.push({ sep: true });
    items.push({ label: translate("delete", "Delete"), icon: "close", danger: true, run: () => deleteMessage(m) });
  }
  openCtx(event, items);
}
