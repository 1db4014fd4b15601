// The my-device dialog's rules: the companies asked, the all-companies mode, the message passed
// on and the note on the companies that could not give a code.
import { groupCode } from "../join/join.js";

export function companiesOrdered(spaces, current) {
  const list = [...(spaces ?? [])];
  const i = list.findIndex((s) => s.id === current);
  if (i > 0) list.unshift(...list.splice(i, 1));
  return list;
}

export const allMode = (companies, scope) => companies.length > 1 && scope === "all";

// Asked on opening only where a code can come: the open company's anchor issues own-device
// codes, or there are others to ask.
export const askOnOpen = (companies, ownDevice) => ownDevice === true || companies.length > 1;

export const included = (items) => (items ?? []).filter((i) => i.ok);
export const leftOut = (items) => (items ?? []).filter((i) => !i.ok);

export function singleCode(items) {
  const ok = included(items);
  return ok.length === 1 ? ok[0].code ?? "" : "";
}

export function deviceMessage(translate, items, link, openName) {
  const ok = included(items);
  if (ok.length > 1) {
    return translate("mydev_message_all", "My other device for my companies on Vokra (%1$s): %2$s", ok.map((i) => i.name).join(", "), link);
  }
  return translate("mydev_message", "My other device for %1$s on Vokra: %2$s (code %3$s)", ok[0]?.name ?? openName, link, groupCode(singleCode(items)));
}

// "Not included: …" only where the link ended up for one company of several asked.
export function notIncluded(translate, errText, items, all) {
  const ok = included(items);
  const out = leftOut(items);
  if (!all || ok.length !== 1 || out.length === 0) return "";
  const names = out.map((i) => `${i.name} (${errText(i.error)})`).join(", ");
  return translate("mydev_some_failed", "Not included: %1$s. The link is only for %2$s.", names, ok[0].name);
}

// The error shown when no link came: the first failed company's, else "offline".
export function noLinkError(items) {
  return leftOut(items)[0]?.error ?? "offline";
}
