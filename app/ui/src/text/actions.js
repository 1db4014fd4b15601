// What a link or a message's menu does: opening links (own ones inside the application), the
// own link to a conversation or message, and the hand-off of a message to the note application.
import { api, errText, invoke } from "../api.js";
import { translate, uiLanguage } from "../i18n.svelte.js";
import * as S from "../state.svelte.js";
import { isOpenable } from "./links.js";

const OWN = /^vokra:\/\/open#([0-9a-f]+)\/([A-Za-z0-9_-]+)(?:\/([0-9a-f]+))?$/;

export function makeOpenLink(space, channel, message) {
  return "vokra://open#" + space + "/" + channel + (message ? "/" + message : "");
}

export async function openInternalLink(link) {
  const m = OWN.exec(String(link ?? ""));
  if (!m) return;
  const [, space, ch, msg] = m;
  if (space !== S.app.space && !S.app.spaces.some((s) => s.id === space)) {
    S.toast(translate("link_not_here", "That link is from a company you are not in."));
    return;
  }
  if (space !== S.app.space) {
    try {
      await S.switchSpace(space);
    } catch {
      return;
    }
  }
  if (S.channel(ch)) await S.openChannel(ch, msg ? { highlight: msg } : {});
  else S.toast(translate("link_no_channel", "That conversation is not available to you."));
}

export async function openLink(address) {
  if (String(address).startsWith("vokra:")) return openInternalLink(address);
  if (!isOpenable(address)) {
    S.toast(translate("link_blocked", "This kind of link cannot be opened from Vokra."));
    return;
  }
  try {
    await api.openUrl(address);
  } catch (e) {
    S.toast(translate("link_open_failed", "Could not open the link: %1$s", errText(e)));
  }
}

export const linkOf = (el) => el?.closest?.("a.ext, a.int") ?? null;

export const linkText = (el) => String(el?.getAttribute?.("href") ?? "").replace(/^(?:mailto:|tel:)/, "");

export function selectionInside(el) {
  const sel = globalThis.getSelection?.();
  if (!sel || sel.isCollapsed || String(sel) === "") return false;
  for (let i = 0; i < sel.rangeCount; i++) if (sel.getRangeAt(i).intersectsNode(el)) return true;
  return false;
}

// ---- the note hand-off -------------------------------------------------------------------

let noteKnown = false;

// The last answer, false until one came; every call asks again.
export function noteAvailable() {
  invoke("note_available").then((v) => (noteKnown = v === true), () => (noteKnown = false));
  return noteKnown;
}

export function noteTitle(message, authorName) {
  for (const line of String(message?.text ?? "").split("\n")) {
    const t = line.replace(/[*_`>#~]/g, "").replace(/\s+/g, " ").trim();
    if (t) return cut(t);
  }
  const file = message?.files?.[0]?.name;
  return cut(file || translate("note_title_msg", "Message from %1$s", authorName));
}

function cut(title) {
  const chars = [...title];
  return chars.length > 80 ? chars.slice(0, 79).join("").trimEnd() + "…" : title;
}

export function noteBody(message, authorName, where, companyName, dateText) {
  const lines = [
    "**" + translate("note_from", "From") + ":** " + authorName,
    "**" + translate("note_where", "Where") + ":** " + where + " · " + companyName,
    "**" + translate("note_date", "Date") + ":** " + dateText,
  ].join("  \n");
  return message?.text ? lines + "\n\n" + message.text : lines;
}

async function sendToNote(message) {
  const c = S.channel(message.channel);
  const author = S.person(message.person);
  const authorName = S.personName(message.person);
  const where = !c ? "" : c.kind === "dm" ? S.personName(c.dm_with) : "#" + c.name;
  const company = S.app.snap?.me?.space?.name ?? "";
  const dateText = new Intl.DateTimeFormat(uiLanguage.code, { dateStyle: "medium", timeStyle: "short" }).format(message.ts);
  const label = author?.role === "ia"
    ? translate("note_origin_ai", "%1$s summary · %2$s · %3$s", authorName, where, company)
    : translate("note_origin", "Vokra · %1$s · %2$s", where, company);
  const source = {
    kind: "other",
    link: makeOpenLink(S.app.space, message.channel, message.id),
    label,
    date: new Date(message.ts).toISOString(),
  };
  try {
    await invoke("note_save", {
      space: S.app.space,
      title: noteTitle(message, authorName),
      bodyMd: noteBody(message, authorName, where, company, dateText),
      source,
      files: message.files ?? [],
    });
    S.toast(translate("note_sent", "Opened in Pendra: save it there"));
  } catch (e) {
    S.toast(String(e).includes("not_installed")
      ? translate("note_missing", "Pendra is not installed")
      : translate("note_failed", "Could not send it to Pendra"));
  }
}

export function saveToNote(message) {
  const settings = S.app.boot?.settings ?? {};
  if ((settings.note_notice_spaces ?? []).includes(S.app.space)) return sendToNote(message);
  const company = S.app.snap?.me?.space?.name ?? "";
  S.ask(
    translate("note_notice", "This copies the message to your personal notes in Pendra, outside %1$s. Pendra shows it first so you can save or discard it. If you sync Pendra, it travels end-to-end encrypted.", company),
    translate("note_save", "Save in Pendra"),
    () => {
      const s = S.app.boot?.settings ?? {};
      S.app.boot = Object.freeze({
        ...S.app.boot,
        settings: Object.freeze({ ...s, note_notice_spaces: Object.freeze([...(s.note_notice_spaces ?? []), S.app.space]) }),
      });
      S.sendSettings(S.app.boot.settings).catch(() => {});
      return sendToNote(message);
    },
    undefined,
    false,
    true,
  );
}
