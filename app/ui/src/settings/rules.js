// The settings dialog's rules that do not need a page: its sections, the texts of the update
// state, of a company's connection and of a pending code, the device id's grouping, and who is
// on their last device.
import { LANGUAGES, translate } from "../i18n.svelte.js";
import { formatWhen } from "../text/format.js";

export const SECTIONS = Object.freeze([
  Object.freeze({ id: "general", icon: "settings", key: "set_general", title: "General" }),
  Object.freeze({ id: "notif", icon: "bell", key: "set_notifications", title: "Notifications" }),
  Object.freeze({ id: "company", icon: "anchor", key: "set_company", title: "Companies and anchors" }),
  Object.freeze({ id: "about", icon: "info", key: "set_about", title: "About" }),
]);

export const sectionTitle = (s) => translate(s.key, s.title);

// The language select: the system's language first (empty value), then every interface
// language as its native and English names.
export function languageOptions() {
  return [
    { value: "", label: translate("lang_system", "System language") },
    ...LANGUAGES.map((l) => ({ value: l.code, label: `${l.native} · ${l.english}` })),
  ];
}

export function updateStatus(u) {
  switch (u?.state) {
    case "checking":
      return translate("update_checking", "Checking…");
    case "upToDate":
      return translate("update_uptodate", "You have the latest version");
    case "available":
      return translate("update_available", "Version %1$s available", u.version ?? "");
    case "downloading": {
      const pct = Math.round(((u.done ?? 0) * 100) / Math.max(1, u.total ?? 0));
      return translate("update_downloading", "Downloading %1$s… %2$s", u.version ?? "", pct) + " %";
    }
    case "ready":
      return translate("update_ready_title", "Vokra %1$s is ready", u.version ?? "");
    case "failed":
      return translate("update_check_failed", "Could not check for updates. It will try again later.");
    default:
      return translate("update_auto", "Vokra updates itself: it checks every few hours");
  }
}

// "ABCD-EFGH-…": a "-" after every four characters, none at the end.
export const groupDeviceId = (id) => (String(id ?? "").match(/.{1,4}/gsu) ?? []).join("-");

// Whether removing this device leaves the person with none: then the admin is offered to
// remove the person too. Only with an anchor that can remove persons, never for oneself or the AI.
export function onLastDevice(snap, personId) {
  if (snap?.persons_cap !== true) return false;
  if (personId === snap?.me?.person?.id) return false;
  const p = (snap?.persons ?? []).find((x) => x.id === personId);
  if (!p || p.role === "ia") return false;
  return (snap?.devices ?? []).filter((d) => d.person === personId && !d.revoked).length === 1;
}

// A pending code's two lines: who and the role, then its expiry and failed attempts.
export function pendingLines(code, nameOf) {
  const who = code.person
    ? translate("invite_device_of", "Another computer of %1$s", nameOf(code.person))
    : code.name;
  const role = code.role === "admin" ? translate("role_admin", "Admin") : translate("role_member", "Member");
  let small = translate("expires_on", "Valid until %1$s", formatWhen(code.expires));
  if (code.attempts) small += " · " + translate("invite_attempts", "%1$d failed attempts", code.attempts);
  return { title: `${who} · ${role}`, small };
}

export function connectionText(c) {
  switch (c?.state) {
    case "online": {
      let t = translate("net_connected_to", "Connected to") + " " + (c.anchor || c.name);
      if (c.route === "public") t += " · " + translate("net_outside", "from outside");
      return t;
    }
    case "revoked":
      return translate("net_revoked", "This computer was removed");
    case "connecting":
      return translate("net_connecting", "Connecting…");
    default:
      return translate("net_offline", "No connection");
  }
}
