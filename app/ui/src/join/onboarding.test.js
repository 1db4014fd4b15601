// The rules of the join, invite, my-device, person-fix and welcome screens, and formatWhen's
// days, as tables.
import { afterEach, describe, expect, test, vi } from "vitest";
import { formatTime, formatWhen } from "../text/format.js";
import {
  allFinished, autoSelect, canJoin, codeField, companyArgs, groupCode, initialStatuses, joinArgs, linkCode,
  multiOutcome, needsParse, toJoin,
} from "./join.js";
import {
  barPercent, blocked, canCreate, countdown, identicalName, inviteArgs, inviteMessage, matchingPerson,
  secondsLeft, useDate,
} from "../invite/invite.js";
import { allMode, askOnOpen, companiesOrdered, deviceMessage, noLinkError, notIncluded, singleCode } from "../mydevice/mydevice.js";
import { initialMode, mergeTarget } from "../people/personfix.js";
import { finishedSettings, showBack, showNext, stepShown } from "../welcome/welcome.js";
import { mailLink, messengerLink } from "../share/passOn.js";

// The English fallback with its placeholders filled, as translate gives it without a table.
const tr = (_key, text, ...args) => args.reduce((t, a, i) => t.replaceAll(`%${i + 1}$s`, String(a)), text);

describe("formatWhen", () => {
  afterEach(() => vi.useRealTimers());
  const at = (y, mo, d, h, mi) => new Date(y, mo, d, h, mi).getTime();

  const day = (ms, year) => new Intl.DateTimeFormat("en", { day: "numeric", month: "short", ...(year ? { year: "numeric" } : {}) }).format(ms);
  test.each([
    ["later today: the time alone", at(2026, 11, 17, 23, 59), (ms) => formatTime(ms)],
    ["earlier today: the time alone", at(2026, 11, 17, 0, 0), (ms) => formatTime(ms)],
    ["yesterday", at(2026, 11, 16, 8, 0), (ms) => "Yesterday " + formatTime(ms)],
    ["tomorrow 09:00: day, short month, time", at(2026, 11, 18, 9, 0), (ms) => day(ms) + " " + formatTime(ms)],
    ["next year: with the year", at(2027, 0, 2, 9, 0), (ms) => day(ms, true) + " " + formatTime(ms)],
  ])("%s", (_, when, want) => {
    vi.useFakeTimers();
    vi.setSystemTime(at(2026, 11, 17, 14, 5));
    expect(formatWhen(when)).toBe(want(when));
  });

  test("tomorrow is not today", () => {
    vi.useFakeTimers();
    vi.setSystemTime(at(2026, 11, 17, 14, 5));
    expect(formatWhen(at(2026, 11, 24, 14, 5))).not.toBe(formatTime(at(2026, 11, 24, 14, 5)));
  });
});

describe("join", () => {
  test.each([
    ["letters dropped", "12ab34", "1234"],
    ["five digits: the space", "12345", "1234 5"],
    ["nine digits: eight kept", "12a3456789", "1234 5678"],
    ["an anchor's separator", "1234-5678", "1234 5678"],
    ["empty", "", ""],
  ])("code field: %s", (_, typed, shown) => expect(codeField(typed)).toBe(shown));

  test("only entries over 30 characters are parsed", () => {
    expect(needsParse(" " + "a".repeat(30) + " ")).toBe(false);
    expect(needsParse("a".repeat(31))).toBe(true);
  });

  test("a single link fills its code four and four; a multi or damaged one none", () => {
    expect(linkCode({ code: "1234-5678", companies: [{}] })).toBe("1234 5678");
    expect(linkCode({ code: "12345678" })).toBe("1234 5678");
    expect(linkCode({ code: "12345678", companies: [{}, {}] })).toBe(null);
    expect(linkCode({ code: "12345678", bad: true })).toBe(null);
  });

  const own = { person: "Eva", code: "12345678", companies: [{}] };
  const multi = { person: "Ana", companies: [{ link: "l1", person: "Ana" }, { link: "l2", already: true }] };
  test.each([
    ["all there", { code: "1234 5678", name: "Eva", entry: "127.0.0.1:4000" }, true],
    ["seven digits", { code: "1234 567", name: "Eva", entry: "srv" }, false],
    ["no name", { code: "12345678", name: "  ", entry: "srv" }, false],
    ["no company", { code: "12345678", name: "Eva", entry: " " }, false],
    ["a picked anchor", { code: "12345678", name: "Eva", selected: "a1", entry: "" }, true],
    ["own-device link without a name", { link: own, code: "12345678", name: "", entry: "x".repeat(40) }, true],
    ["a damaged link", { link: { bad: true }, code: "12345678", name: "Eva", entry: "x".repeat(40) }, false],
    ["a multi link, codes inside", { link: multi, code: "", name: "", entry: "x".repeat(40) }, true],
    ["a multi link too new", { link: { ...multi, too_new: true }, entry: "x" }, false],
  ])("can join: %s", (_, form, want) => expect(canJoin(form)).toBe(want));

  test("the own-device link's person is the name, whatever the field holds", () => {
    expect(joinArgs({ link: own, code: "1234 5678", name: "Other", entry: " vokra://join#x " }))
      .toEqual({ anchor: null, host: "vokra://join#x", code: "12345678", name: "Eva" });
    expect(joinArgs({ link: null, code: "12345678", name: " Eva ", selected: "a1", entry: "" }))
      .toEqual({ anchor: "a1", host: null, code: "12345678", name: "Eva" });
    expect(companyArgs(multi.companies[1])).toEqual({ anchor: null, host: "l2", code: "", name: "" });
  });

  test.each([
    ["first run, one anchor, nothing typed", [{ id: "a" }], { dialog: false, selected: null, entry: "" }, "a"],
    ["the dialog form never picks", [{ id: "a" }], { dialog: true, selected: null, entry: "" }, null],
    ["something typed", [{ id: "a" }], { dialog: false, selected: null, entry: "x" }, null],
    ["two anchors", [{ id: "a" }, { id: "b" }], { dialog: false, selected: null, entry: "" }, null],
  ])("auto-selection: %s", (_, list, form, want) => expect(autoSelect(list, form)).toBe(want));

  test("multi-company statuses and their ending", () => {
    const st = initialStatuses(multi.companies);
    expect(st).toEqual([{ st: "wait" }, { st: "already" }]);
    expect(allFinished(st)).toBe(false);
    expect(allFinished([])).toBe(false);
    expect(toJoin(multi.companies)).toBe(1);
    expect(multiOutcome([{ st: "ok" }, { st: "already" }], "s1")).toBe("joined");
    expect(multiOutcome([{ st: "ok" }, { st: "bad", err: "x" }], "s1")).toBe("stay");
    expect(multiOutcome([{ st: "already" }, { st: "already" }], null)).toBe("cancel");
    expect(toJoin([{ already: true }, { already: true }])).toBe(0);
  });
});

describe("invite", () => {
  const persons = [
    { id: "ai", name: "Eva", role: "ia", active: true },
    { id: "old", name: "Eva Gone", role: "member", active: false },
    { id: "eva", name: "Eva López", role: "member", active: true },
    { id: "me", name: "Ana", role: "admin", active: true },
  ];
  test.each([
    ["accents and case ignored", "eva lópez", "eva"],
    ["the first word of a longer name", "Éva", "eva"],
    ["too short to match a first word", "Ev", null],
    ["the AI and the inactive never match", "Eva Gone", null],
    ["empty", " ", null],
  ])("matching person: %s", (_, name, want) => expect(matchingPerson(persons, name, false)?.id ?? null).toBe(want));

  test("for me: no match", () => expect(matchingPerson(persons, "Ana", true)).toBe(null));

  test.each([
    ["no choice yet", "eva lópez", "", true],
    ["another person with the very same name", "EVA LOPEZ", "other", true],
    ["another person, a different name", "Éva", "other", false],
    ["a device of hers", "eva lópez", "dev", false],
  ])("blocked: %s", (_, name, choice, want) => {
    const m = matchingPerson(persons, name, false);
    expect(blocked(m, choice, name)).toBe(want);
    expect(canCreate({ forMe: false, name, match: m, choice, busy: false })).toBe(!want);
  });

  test("identical names are equal once normalised", () => {
    expect(identicalName(persons[2], " EVA LOPEZ ")).toBe(true);
    expect(identicalName(persons[2], "Eva")).toBe(false);
  });

  test.each([
    ["for me", { forMe: true, name: "x", role: "admin", ttl: 10 }, { name: "", role: "member", person: "me", ttlMin: 10 }, null],
    ["a device of a person", { forMe: false, name: "Eva", role: "admin", match: persons[2], choice: "dev", ttl: 1440 },
      { name: "", role: "member", person: "eva", ttlMin: 1440 }, { id: "eva", name: "Eva López" }],
    ["a new person", { forMe: false, name: " Iker ", role: "admin", ttl: 10080 }, { name: "Iker", role: "admin", person: null, ttlMin: 10080 }, null],
  ])("invite arguments: %s", (_, form, args, target) => {
    expect(inviteArgs({ myId: "me", match: null, choice: "", ...form })).toEqual({ args, target });
  });

  test.each([
    [600, "10:00", false],
    [599, "9:59", false],
    [7199, "119:59", false],
    [7200, "120:00", true],
  ])("%i s left: %s", (left, text, date) => {
    expect(countdown(left)).toBe(text);
    expect(useDate(left)).toBe(date);
  });

  test("seconds left and the bar", () => {
    expect(secondsLeft(1000, 601500)).toBe(600);
    expect(secondsLeft(5000, 1000)).toBe(0);
    expect(barPercent(300, 600000, 0)).toBe(50);
    expect(barPercent(700, 600000, 0)).toBe(100);
    expect(barPercent(0, 0, 0)).toBe(0);
  });

  test("the message, the mail draft and the messenger link", () => {
    const msg = inviteMessage(tr, "Acme", "https://x/j#a", "1234-5678");
    expect(msg).toBe("Join Acme on Vokra: https://x/j#a (code 1234 5678, works once)");
    expect(mailLink("Invitation to Acme on Vokra", msg)).toBe(
      "mailto:?subject=Invitation%20to%20Acme%20on%20Vokra&body=" + encodeURIComponent(msg));
    expect(messengerLink(msg)).toBe("https://wa.me/?text=" + encodeURIComponent(msg));
  });
});

describe("my device", () => {
  const spaces = [{ id: "a", name: "Acme" }, { id: "b", name: "Beta" }, { id: "c", name: "Cima" }];
  const ok = (space, name, code) => ({ space, name, ok: true, code });
  const bad = (space, name, error) => ({ space, name, ok: false, error });
  const err = (e) => ({ offline: "No connection" })[e] ?? e;

  test("the open company first, then the others in order", () => {
    expect(companiesOrdered(spaces, "b").map((s) => s.id)).toEqual(["b", "a", "c"]);
    expect(companiesOrdered(spaces, "a").map((s) => s.id)).toEqual(["a", "b", "c"]);
  });

  test.each([
    [[spaces[0]], "all", false],
    [spaces, "all", true],
    [spaces, "one", false],
  ])("all mode %#", (list, scope, want) => expect(allMode(list, scope)).toBe(want));

  test("asked on opening only with own-device support or several companies", () => {
    expect(askOnOpen([spaces[0]], false)).toBe(false);
    expect(askOnOpen([spaces[0]], true)).toBe(true);
    expect(askOnOpen(spaces, false)).toBe(true);
  });

  test.each([
    ["two included", [ok("a", "Acme", "1111-2222"), ok("b", "Beta", "33334444")], "L",
      "My other device for my companies on Vokra (Acme, Beta): L", ""],
    ["one of two", [ok("a", "Acme", "11112222"), bad("b", "Beta", "offline")], "L",
      "My other device for Acme on Vokra: L (code 1111 2222)", "Not included: Beta (No connection). The link is only for Acme."],
  ])("message and note: %s", (_, items, link, message, note) => {
    expect(deviceMessage(tr, items, link, "Acme")).toBe(message);
    expect(notIncluded(tr, err, items, true)).toBe(note);
    expect(notIncluded(tr, err, items, false)).toBe("");
  });

  test("the code only with one company included; the error without a link", () => {
    expect(singleCode([ok("a", "Acme", "11112222")])).toBe("11112222");
    expect(singleCode([ok("a", "Acme", "1"), ok("b", "Beta", "2")])).toBe("");
    expect(noLinkError([bad("a", "Acme", "timeout"), bad("b", "Beta", "offline")])).toBe("timeout");
    expect(noLinkError([])).toBe("offline");
  });
});

describe("person fix", () => {
  const live = [
    { id: "ai", name: "Iker", role: "ia" },
    { id: "me", name: "Ana", role: "admin" },
    { id: "iker", name: "Iker", role: "member" },
    { id: "iker2", name: "iker", role: "member" },
    { id: "dup", name: "Iker B", role: "member" },
  ];
  test.each([
    ["a twin: merge into the first in snapshot order", live[4], "merge", "iker"],
    ["no twin: remove, the user preselected", { id: "zoe", name: "Zoe" }, "remove", "me"],
  ])("%s", (_, target, mode, into) => {
    expect(initialMode(target, live)).toBe(mode);
    expect(mergeTarget(target, live, "me")).toBe(into);
  });

  test("without the user among them, the first candidate; none alone", () => {
    expect(mergeTarget({ id: "zoe", name: "Zoe" }, live, "nobody")).toBe("me");
    expect(mergeTarget({ id: "zoe", name: "Zoe" }, [{ id: "zoe", name: "Zoe" }], "me")).toBe("");
    expect(initialMode({ id: "zoe", name: "Zoe" }, [])).toBe("remove");
  });
});

describe("welcome", () => {
  test.each([[0, 1], [1, 1], [3, 3], [4, 4], [7, 4]])("step %i shows %i", (given, shown) => expect(stepShown(given)).toBe(shown));

  test.each([
    [1, true, false],
    [2, true, true],
    [2, false, false],
    [3, false, true],
  ])("back on step %i (joined %s): %s", (step, joined, want) => expect(showBack(step, joined)).toBe(want));

  test("next only once joined; welcome_done saved once", () => {
    expect(showNext(false)).toBe(false);
    expect(showNext(true)).toBe(true);
    expect(finishedSettings({ theme: "dark" })).toEqual({ theme: "dark", welcome_done: true });
    expect(finishedSettings({ welcome_done: true })).toBe(null);
  });
});

describe("self-test flags", () => {
  test.each([[undefined, false], [null, false], [false, false], ["", true], ["Acme,Beta", true]])(
    "%j runs: %s", async (value, want) => {
      const { present } = await import("../selftest/loader.js");
      expect(present(value)).toBe(want);
    });
});
