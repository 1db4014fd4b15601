// The invite dialog's rules: who a typed name already is, when creating is blocked, the
// arguments of `invite`, and the countdown's text and bar as functions of the clock.
import { normName, sameName } from "../state.svelte.js";
import { groupCode } from "../join/join.js";

export const TTL_OPTIONS = Object.freeze([10, 1440, 10080]);
export const TTL_DEFAULT = 1440;
// From two hours left the expiry reads as a date and time, below it as a countdown.
export const COUNTDOWN_BELOW_S = 7200;

export function matchingPerson(persons, name, forMe) {
  if (forMe || String(name ?? "").trim() === "") return null;
  return (persons ?? []).find((p) => p.active && p.role !== "ia" && sameName(p.name, name)) ?? null;
}

export const identicalName = (match, name) => match != null && normName(match.name) === normName(name);

export function blocked(match, choice, name) {
  if (!match) return false;
  return choice === "" || (choice === "other" && identicalName(match, name));
}

export function canCreate({ forMe, name, match, choice, busy }) {
  if (busy) return false;
  if (forMe) return true;
  return String(name ?? "").trim() !== "" && !blocked(match, choice, name);
}

// The `invite` call, and the person whose device it adds (null for a new person or for me).
export function inviteArgs({ forMe, name, role, match, choice, ttl, myId }) {
  if (!forMe && match && choice === "dev") {
    return { args: { name: "", role: "member", person: match.id, ttlMin: ttl }, target: { id: match.id, name: match.name } };
  }
  return {
    args: { name: forMe ? "" : String(name ?? "").trim(), role: forMe ? "member" : role, person: forMe ? myId : null, ttlMin: ttl },
    target: null,
  };
}

export const secondsLeft = (now, expires) => Math.max(0, Math.floor((expires - now) / 1000));

// "M:SS" with the whole minutes however many.
export const countdown = (left) => `${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}`;

export const useDate = (left) => left >= COUNTDOWN_BELOW_S;

export const barPercent = (left, expires, created) =>
  Math.min(100, (left * 1000 * 100) / Math.max(1, expires - created));

export const inviteMessage = (translate, company, link, code) =>
  translate("invite_message", "Join %1$s on Vokra: %2$s (code %3$s, works once)", company, link, groupCode(code));
