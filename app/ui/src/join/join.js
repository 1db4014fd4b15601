// The join dialog's rules, apart from the screen: the code field, when joining is allowed, the
// arguments of each `join` and the statuses of a multi-company join.

// Only an entry this long can be a link worth asking `parse_link` about.
export const LINK_MIN = 30;

// The decimal digits of a code, at most 8 (anchors may write them with a separator).
export const codeDigits = (text) => String(text ?? "").replace(/\D/g, "").slice(0, 8);

// A code as shown: four digits, a space and the rest.
export const groupCode = (text) => {
  const d = codeDigits(text);
  return d.slice(0, 4) + " " + d.slice(4);
};

// What the code field shows for what was typed: the space only once there are more than 4.
export function codeField(text) {
  const d = codeDigits(text);
  return d.length > 4 ? d.slice(0, 4) + " " + d.slice(4) : d;
}

export const needsParse = (entry) => String(entry ?? "").trim().length > LINK_MIN;

export const linkCompanies = (link) => link?.companies ?? [];
export const isMulti = (link) => linkCompanies(link).length > 1;
export const isOwnDevice = (link) => link != null && link.person != null;
export const usableLink = (link) => link != null && !link.too_new && !link.bad;

// The code a parsed single link fills in, or null when it fills none.
export function linkCode(link) {
  if (!usableLink(link) || linkCompanies(link).length > 1) return null;
  return groupCode(link.code);
}

export function canJoin({ link, code, name, selected, entry }) {
  if (isMulti(link)) return !link.too_new;
  if (link && (link.too_new || link.bad)) return false;
  if (codeDigits(code).length !== 8) return false;
  if (!isOwnDevice(link) && String(name ?? "").trim() === "") return false;
  return selected != null || String(entry ?? "").trim() !== "";
}

// The first-run screen picks the only anchor heard while nothing was chosen or typed; the
// dialog form never does, since the user is already in a company and may want another.
export function autoSelect(list, { dialog, selected, entry }) {
  if (dialog || selected != null || String(entry ?? "") !== "" || list?.length !== 1) return selected;
  return list[0].id;
}

export function joinArgs({ link, code, name, selected, entry }) {
  const host = String(entry ?? "").trim();
  return {
    anchor: host === "" ? selected ?? null : null,
    host: host === "" ? null : host,
    code: codeDigits(code),
    name: isOwnDevice(link) ? link.person ?? "" : String(name ?? "").trim(),
  };
}

export const companyArgs = (company) => ({ anchor: null, host: company.link, code: "", name: company.person ?? "" });

export const initialStatuses = (companies) =>
  companies.map((c) => (c.already ? { st: "already" } : { st: "wait" }));

export const allFinished = (statuses) => statuses.length > 0 && statuses.every((s) => s.st !== "wait" && s.st !== "run");

export const toJoin = (companies) => companies.filter((c) => !c.already).length;

// How a finished multi-company join ends: "joined" (onjoined), "cancel" (every one already
// here) or "stay" (some failed, the rows say which).
export function multiOutcome(statuses, firstJoined) {
  if (firstJoined && !statuses.some((s) => s.st === "bad")) return "joined";
  if (!firstJoined && statuses.every((s) => s.st === "already")) return "cancel";
  return "stay";
}
